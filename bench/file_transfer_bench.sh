#!/bin/sh
# kovra file write and read against a minimal client of the file service (a
# program of its own), 100 MiB and 1 GiB through the fake, in paired runs
# (bench/file_transfer_bench.cc). Not a test: run it by hand, or through
# scripts/bench.
#
#   bench/file_transfer_bench.sh [build-dir] [runs, default 5]
set -eu
cd "$(dirname "$0")/.."
dir="${1:-build}"
runs="${2:-5}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -DKOVRA_BENCH=ON >/dev/null
cmake --build "$dir" -j4 --target kovra kovra-file-bench bench-file-client >/dev/null
"$dir/bench/kovra-file-bench" --kovra "$dir/cli/kovra" --client "$dir/bench/bench-file-client" --runs "$runs" 100 1024
