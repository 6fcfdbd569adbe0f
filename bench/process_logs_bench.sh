#!/bin/sh
# How fast `kovra process logs` writes a process's output, against the least
# a gRPC client can do with the same stream from the same fake: 100 MiB and
# 1 GiB of output into /dev/null, the best of three runs each, with the peak
# memory of every run. Not a test: run it by hand.
#
#   bench/process_logs_bench.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
dir="${1:-build}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -DKOVRA_BENCH=ON >/dev/null
cmake --build "$dir" -j4 --target kovra process_logs_fake process_logs_reader >/dev/null

work="$(mktemp -d)"
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/in"
"$dir/bench/process_logs_fake" <"$work/in" >"$work/addr" &
exec 3>"$work/in"
for _ in $(seq 100); do [ -s "$work/addr" ] && break; sleep 0.1; done
url="$(head -n1 "$work/addr")"
host="${url#http://}"

export KOVRA_CONFIG_DIR="$work/config" KOVRA_API_KEY=ab_bench KOVRA_SANDBOX_ENDPOINT="$url" NO_PROXY=127.0.0.1
sb=projects/bench/sandboxes/sb

# Runs a command three times into /dev/null; prints the best seconds and the
# largest peak memory in KiB.
measure() {
  best=""
  peak=0
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    rss=$(tail -n1 "$work/rss")
    [ "$rss" -gt "$peak" ] && peak=$rss
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best $peak"
}

printf '%-6s %-8s %10s %10s %12s\n' size reader seconds MiB/s "peak KiB"
for size in small large; do
  mib=100
  [ "$size" = large ] && mib=1024
  set -- $(measure "$dir/bench/process_logs_reader" "$host" "$sb/processes/$size" ab_bench)
  rt=$1 rrss=$2
  set -- $(measure "$dir/cli/kovra" process logs "$sb" "$sb/processes/$size")
  kt=$1 krss=$2
  printf '%-6s %-8s %10.2f %10.1f %12d\n' "$mib" minimal "$rt" "$(echo "$mib / $rt" | bc -l)" "$rrss"
  printf '%-6s %-8s %10.2f %10.1f %12d\n' "$mib" kovra "$kt" "$(echo "$mib / $kt" | bc -l)" "$krss"
  printf '%-6s kovra/minimal throughput: %.2f\n' "$mib" "$(echo "$rt / $kt" | bc -l)"
done
