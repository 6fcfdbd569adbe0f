#!/bin/sh
# The layer check passes on the repository and fails on planted includes of a
# subsystem from another, of a floor above, of the command tree from below, of
# the program from the fake platform, and of the tests or the fake from the
# program, however the include is spelled.
set -eu
repo="$(cd "$(dirname "$0")/../.." && pwd)"
check="$repo/scripts/check-layers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$check" "$repo" || fail "the repository itself breaks the layers"

# A git tree with the build's module lists and a header in each folder the
# cases name.
skeleton="$work/skeleton"
mkdir -p "$skeleton/cli"
cp "$repo/CMakeLists.txt" "$skeleton/"
cp "$repo/cli/CMakeLists.txt" "$skeleton/cli/"
headers="cli/internal/base/text.h cli/internal/command/command.h cli/internal/config/config.h
  cli/internal/client/client.h cli/internal/cli/frame/app.h cli/internal/cli/flags/egress.h
  cli/internal/cli/sandbox/sandbox.h cli/internal/cli/process/process.h cli/internal/cli/events/logs.h
  cli/internal/cli/root.h testing/fake.h tests/cli/internal/base/support.h
  tests/cli/internal/cli/events/logs_support.h tests/cli/internal/cli/frame/app_support.h"
cd "$skeleton"
set --
for h in $headers; do set -- "$@" "${h%/*}"; done
mkdir -p "$@"
for h in $headers; do : >"$h"; done
cd - >/dev/null
git -C "$skeleton" init -q
rm -rf "$skeleton/.git/hooks"

# plant FILE INCLUDE: the skeleton with FILE holding the one line INCLUDE.
plant() {
  rm -rf "$work/tree"
  cp -R "$skeleton" "$work/tree"
  mkdir -p "$work/tree/${1%/*}"
  printf '#include %s\n' "$2" >"$work/tree/$1"
}

# Every case is planted in one tree, each in a file of its own, and the check
# runs once: expect FILE INCLUDE REASON wants that line refused for REASON,
# expect FILE INCLUDE "" wants it accepted.
rm -rf "$work/tree"
cp -R "$skeleton" "$work/tree"
n=0
planted=""
expect() {
  n=$((n + 1))
  planted="$planted${1%/*}/case$n-${1##*/}|$2|$3
"
}

sub="never includes another subsystem"
below="only the floors below"
expect cli/internal/cli/process/process.cc '"cli/internal/cli/sandbox/sandbox.h"' "$sub"
expect tests/cli/internal/cli/model/model_test.cc '"cli/internal/cli/events/logs.h"' "$sub"
expect cli/internal/cli/frame/output.cc '"cli/internal/cli/flags/egress.h"' "$below"
expect cli/internal/cli/flags/egress.cc '"cli/internal/cli/sandbox/sandbox.h"' "$below"
expect cli/internal/cli/sandbox/sandbox.cc '"cli/internal/cli/root.h"' "$below"
expect cli/internal/client/client.cc '"cli/internal/cli/frame/app.h"' "never include it"
# Includes are resolved as the compiler resolves them: beside the including
# file first, in angle brackets from the root, through "..", in any C or C++
# file.
expect cli/internal/cli/process/port.cc '"../sandbox/sandbox.h"' "$sub"
expect cli/internal/cli/process/port.cc '<cli/internal/cli/sandbox/sandbox.h>' "$sub"
expect cli/internal/cli/process/port.cc '"cli/internal/cli/process/../sandbox/sandbox.h"' "$sub"
expect cli/internal/cli/process/port.inc '"cli/internal/cli/process/../sandbox/sandbox.h"' "$sub"
expect cli/internal/cli/process/port.hpp '"../sandbox/sandbox.h"' "$sub"
expect cli/internal/cli/frame/app.cc '"../sandbox/sandbox.h"' "$below"
expect tests/cli/internal/cli/process/port_test.cc '"../events/logs_support.h"' "$sub"
# The modules below the command tree follow the links of cli/CMakeLists.txt.
expect cli/internal/base/text.cc '"cli/internal/client/client.h"' "$below"
expect cli/internal/base/text.cc '"../client/client.h"' "$below"
expect cli/internal/command/command.cc '"cli/internal/config/config.h"' "$below"
# The fake platform and the program keep apart, and the program never uses
# the tests' support.
expect testing/fake.cc '"cli/internal/cli/sandbox/sandbox.h"' "fake platform never includes"
expect testing/fake.cc '"cli/internal/base/text.h"' "fake platform never includes"
expect cli/internal/cli/sandbox/sandbox.cc '"testing/fake.h"' "never include the fake"
expect cli/internal/cli/frame/app.cc '"tests/cli/internal/cli/frame/app_support.h"' "never includes the tests"

expect cli/internal/cli/process/port.cc '"cli/internal/cli/frame/app.h"' ""
expect cli/internal/cli/process/port.cc '"../frame/app.h"' ""
expect cli/internal/cli/process/port.cc '"cli/internal/cli/flags/egress.h"' ""
expect cli/internal/cli/process/port.cc '"process.h"' ""
expect cli/internal/cli/process/port.cc '<vector>' ""
expect cli/internal/cli/root.cc '"cli/internal/cli/sandbox/sandbox.h"' ""
expect cli/internal/cli/frame/app.cc '"cli/internal/client/client.h"' ""
expect cli/internal/client/client.cc '"../config/config.h"' ""
expect tests/cli/internal/signin/signin_test.cc '"tests/cli/internal/base/support.h"' ""
expect tests/cli/internal/cli/events/logs_test.cc '"logs_support.h"' ""
expect tests/testing/fake_test.cc '"testing/fake.h"' ""
# Folders the build does not know (reported below).
expect cli/internal/cli/extra/thing.cc '"cli/internal/cli/frame/app.h"' ""
expect cli/internal/extra/thing.cc '"cli/internal/base/text.h"' ""

cd "$work/tree"
set --
while IFS='|' read -r file include reason; do
  [ -z "$file" ] || set -- "$@" "${file%/*}"
done <<EOF
$planted
EOF
mkdir -p "$@"
while IFS='|' read -r file include reason; do
  [ -z "$file" ] || printf '#include %s\n' "$include" >"$file"
done <<EOF
$planted
EOF
cd - >/dev/null
if out=$("$check" "$work/tree" 2>&1); then fail "the planted tree passed"; fi
while IFS='|' read -r file include reason; do
  [ -n "$file" ] || continue
  found=""
  while IFS= read -r line; do
    case "$line" in "check-layers: $file:1 includes "*) found="$line" ;; esac
  done <<EOF
$out
EOF
  if [ -z "$reason" ]; then
    [ -z "$found" ] || fail "$file including $include was refused: $found"
  else
    case "$found" in
      "") fail "$file including $include passed" ;;
      *"$reason"*) ;;
      *) fail "$file including $include: unexpected report: $found" ;;
    esac
  fi
done <<EOF
$planted
EOF
for folder in "cli/internal/cli/extra/: is neither a floor nor a subsystem" \
  "cli/internal/extra/: is no module of cli/CMakeLists.txt"; do
  case "$out" in
    *"check-layers: $folder"*) ;;
    *) fail "no report of $folder: $out" ;;
  esac
done

# The rules come from the build: a link cli/CMakeLists.txt adds is allowed.
plant cli/internal/command/command.cc '"cli/internal/config/config.h"'
sed 's|^kovra_module(kovra_command cli/internal/command kovra_base)|kovra_module(kovra_command cli/internal/command kovra_base kovra_config)|' \
  "$repo/cli/CMakeLists.txt" >"$work/tree/cli/CMakeLists.txt"
grep -q 'kovra_module(kovra_command cli/internal/command kovra_base kovra_config' "$work/tree/cli/CMakeLists.txt" ||
  fail "could not plant a link of kovra_command"
out=$("$check" "$work/tree" 2>&1) || fail "a link cli/CMakeLists.txt declares was refused: $out"

# A folder outside git is read whole.
plant cli/internal/cli/process/port.cc '"../sandbox/sandbox.h"'
rm -rf "$work/tree/.git"
if out=$("$check" "$work/tree" 2>&1); then fail "a planted include outside git passed"; fi
case "$out" in *"$sub"*) ;; *) fail "outside git: unexpected report: $out" ;; esac

# Without the module lists there is nothing to check against.
rm "$work/tree/cli/CMakeLists.txt"
if out=$("$check" "$work/tree" 2>&1); then fail "a tree without cli/CMakeLists.txt passed"; fi
case "$out" in *"cli/CMakeLists.txt"*) ;; *) fail "without cli/CMakeLists.txt: unexpected report: $out" ;; esac
echo "check-layers: every planted include was judged as expected"
