#!/bin/sh
# The layer check passes on the repository and fails on planted includes of a
# subsystem from another, of a floor above, and of the command tree from below.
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

# plant DIR FILE INCLUDE: a tree with one source that includes INCLUDE.
plant() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/cli/internal/cli/frame" "$work/tree/$(dirname "$1")"
  printf '#include "%s"\n' "$2" >"$work/tree/$1"
}

expect_refused() {
  plant "$1" "$2"
  if out=$("$check" "$work/tree" 2>&1); then fail "$1 including $2 passed"; fi
  echo "$out" | grep -q "$3" || fail "$1 including $2: unexpected report: $out"
}

expect_accepted() {
  plant "$1" "$2"
  out=$("$check" "$work/tree" 2>&1) || fail "$1 including $2 was refused: $out"
}

expect_refused cli/internal/cli/process/process.cc cli/internal/cli/sandbox/sandbox.h "never includes another subsystem"
expect_refused tests/cli/internal/cli/model/model_test.cc cli/internal/cli/events/logs.h "never includes another subsystem"
expect_refused cli/internal/cli/frame/output.cc cli/internal/cli/flags/egress.h "only the floors below"
expect_refused cli/internal/cli/flags/egress.cc cli/internal/cli/sandbox/sandbox.h "only the floors below"
expect_refused cli/internal/cli/sandbox/sandbox.cc cli/internal/cli/root.h "only the floors below"
expect_refused cli/internal/client/client.cc cli/internal/cli/frame/app.h "never include it"
expect_refused cli/internal/cli/extra/thing.cc cli/internal/cli/frame/app.h "neither a floor nor a subsystem"
expect_accepted cli/internal/cli/process/port.cc cli/internal/cli/frame/app.h
expect_accepted cli/internal/cli/process/port.cc cli/internal/cli/flags/egress.h
expect_accepted cli/internal/cli/process/port.cc cli/internal/cli/process/process.h
expect_accepted cli/internal/cli/root.cc cli/internal/cli/sandbox/sandbox.h
echo "check-layers: every planted include was judged as expected"
