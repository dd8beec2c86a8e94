#!/usr/bin/env bash
# Builds and runs the HPACK micro-benchmark (bench/hpack_bench.cpp): our codec against
# nghttp2's, same blocks, one run. Prints figures; asserts nothing.
#   bench/hpack_bench.sh [Google Benchmark flags]   e.g. --benchmark_filter=Encode/
# The run is pinned to CPU $HPACK_BENCH_CPU (default 1; empty for no pinning). Benchmarks run
# in random order within each repetition so that drift spreads over both libraries alike; the
# last lines put the medians of both side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

missing=()
for p in libnghttp2-dev libbenchmark-dev pkg-config; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "hpack_bench: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# -g only adds symbols for perf; the code is the same as a plain Release build's.
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g" -DCANOPY_BENCH=ON -DCANOPY_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target hpack_bench >/dev/null

pin=()
cpu=${HPACK_BENCH_CPU-1}
if [ -n "$cpu" ] && command -v taskset >/dev/null; then pin=(taskset -c "$cpu"); fi
if [ $# -eq 0 ]; then
  set -- --benchmark_min_time=0.2 --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
         --benchmark_display_aggregates_only=true
fi
exec "${pin[@]}" "$root/build/bench/hpack_bench" "$@"
