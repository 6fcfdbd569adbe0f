#!/bin/sh
# How fast `kovra process logs` writes a process's output, against the least
# a gRPC client can do with the same stream from the same fake
# (process_logs_reader, with gRPC's default window and with kovra's fixed
# one): 100 MiB and 1 GiB of output into /dev/null, in paired
# runs, with the median time of each, the median of the runs' time ratios
# (kovra / minimal, below 1 when kovra is faster) with its spread, and the
# peak memory of each. Not a test: run it by hand, or through scripts/bench.
#
#   bench/process_logs_bench.sh [build-dir] [runs, default 5]
set -eu
cd "$(dirname "$0")/.."
dir="${1:-build}"
runs="${2:-5}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -DKOVRA_BENCH=ON >/dev/null
cmake --build "$dir" -j4 --target kovra process_logs_fake process_logs_reader bench-measure >/dev/null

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

echo "$runs paired runs; ratio: kovra time / minimal time, median (middle half)"
# Two yardsticks: the minimal reader with gRPC's default window, which grows
# with the measured bandwidth (and its memory with it), and the same reader
# with the fixed window kovra's output streams use.
for yardstick in default bounded; do
  extra=""
  [ "$yardstick" = bounded ] && extra=bounded
  echo
  echo "minimal reader with the $yardstick window:"
  printf '%-6s %13s %13s %20s %13s %13s\n' MiB "kovra MiB/s" "minimal MiB/s" ratio "kovra peak" "minimal peak"
  for size in small large; do
    mib=100
    [ "$size" = large ] && mib=1024
    # shellcheck disable=SC2086
    set -- $("$dir/bench/bench-measure" "$runs" "$dir/cli/kovra" process logs "$sb" "$sb/processes/$size" \
      --vs "$dir/bench/process_logs_reader" "$host" "$sb/processes/$size" ab_bench $extra)
    # kovra-ms "ms" minimal-ms "ms" ratio spread kovra-peak "MiB" minimal-peak "MiB"
    printf '%-6s %13.1f %13.1f %20s %9s MiB %9s MiB\n' "$mib" "$(echo "$mib * 1000 / $1" | bc -l)" \
      "$(echo "$mib * 1000 / $3" | bc -l)" "$5 $6" "$7" "$9"
  done
done
