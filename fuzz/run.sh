#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs one of them for a while:
#   fuzz/run.sh request_parser_fuzz [seconds]
# New inputs go to fuzz/corpus/<target>/; a crash becomes a file there and a test-table row.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: fuzz/run.sh TARGET [seconds]}
seconds=${2:-60}
cc=clang-16; command -v clang++-16 >/dev/null || cc=clang-14
CC=$cc CXX=${cc/clang/clang++} cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCANOPY_FUZZ=ON -DCANOPY_TESTS=OFF -DCANOPY_SANITIZE=ON >/dev/null
cmake --build "$root/build/fuzz" --target "$target"
mkdir -p "$root/fuzz/corpus/$target"
"$root/build/fuzz/$target" -max_total_time="$seconds" -max_len=8192 "$root/fuzz/corpus/$target"
