#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests on a release build, then the
# same suite on a build with AddressSanitizer and UndefinedBehaviorSanitizer. Ends with one
# summary line "N passed, N failed, N skipped"; exits non-zero when anything failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" test || exit 1
jobs=$(nproc)
results="$root/build/results"
rm -rf "$results" && mkdir -p "$results"
py=/usr/bin/python3
status=0

build() {  # name, extra cmake flags...
  local name=$1; shift
  cmake -S "$root" -B "$root/build/$name" -G Ninja -DCANOPY_WERROR=ON "$@" >/dev/null &&
    cmake --build "$root/build/$name" -j "$jobs"
}

suite() {  # name
  local name=$1 dir="$root/build/$1"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --output-junit "$results/$name-unit.xml") || status=1
  CANOPY_BIN="$dir/canopy" $py -m pytest -q -p no:cacheprovider "$root/tests/integration" \
    --junitxml="$results/$name-integration.xml"
  local rc=$?
  [ $rc -eq 0 ] || [ $rc -eq 5 ] || status=1
}

if build release -DCMAKE_BUILD_TYPE=Release; then suite release; else status=1; fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if build asan -DCMAKE_BUILD_TYPE=Debug -DCANOPY_SANITIZE=ON; then suite asan; else status=1; fi

$py "$root/tools/summarize_junit.py" "$results"/*.xml || status=1
exit $status
