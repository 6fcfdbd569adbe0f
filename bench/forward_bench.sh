#!/bin/sh
# kovra port forward against a bare ForwardPort stream through the same fake,
# one connection of 256 MiB and ten of 64 MiB at once, in paired runs
# (bench/forward_bench.cc). Not a test: run it by hand, or through
# scripts/bench.
#
#   bench/forward_bench.sh [build-dir] [runs, default 5]
set -eu
cd "$(dirname "$0")/.."
dir="${1:-build}"
runs="${2:-5}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -DKOVRA_BENCH=ON >/dev/null
cmake --build "$dir" -j4 --target kovra forward_bench >/dev/null
"$dir/bench/forward_bench" "$dir/cli/kovra" 256 "$runs"
