#!/usr/bin/env bash
# Builds one fuzz target with clang 16 and libFuzzer and runs it for a while:
#   fuzz/run.sh request_parser_fuzz [seconds]
# New inputs go to fuzz/corpus/<target>/; a crash becomes a file there and a test-table row.
# fuzz/run_all.sh runs every target without touching the committed corpora.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: fuzz/run.sh TARGET [seconds]}
seconds=${2:-60}
# clang 14 cannot build the targets (see CMakeLists.txt), so there is no falling back to it.
cxx=$(command -v clang++-16) || {
  echo "fuzz: clang++-16 not found; scripts/setup.sh test installs it (clang-16 libclang-rt-16-dev)" >&2
  exit 1
}
cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCANOPY_FUZZ=ON -DCANOPY_TESTS=OFF -DCANOPY_SANITIZE=ON >/dev/null
cmake --build "$root/build/fuzz" --target "$target"
mkdir -p "$root/fuzz/corpus/$target"
"$root/build/fuzz/$target" -max_total_time="$seconds" -max_len=8192 "$root/fuzz/corpus/$target"
