#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cpp) with clang 16, libFuzzer, ASan and UBSan, and runs
# each for a bounded time, as many at once as there are processors:
#   fuzz/run_all.sh [seconds]      (default 60 per target)
# Each target starts from a scratch copy of fuzz/corpus/<target>/, so the committed corpus never
# grows here; fuzz/run.sh is the tool for growing it. Prints one line per target and exits
# non-zero when any target crashed, leaked or timed out, with the sanitizer report and the path
# of the input that did it (kept under build/fuzz/artifacts/).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "usage: fuzz/run_all.sh [seconds]" >&2; exit 2; }
build="$root/build/fuzz"

# clang 14 cannot build the targets (see CMakeLists.txt), so there is no falling back to it.
cxx=$(command -v clang++-16) || {
  echo "fuzz: clang++-16 not found; scripts/setup.sh test installs it (clang-16 libclang-rt-16-dev)" >&2
  exit 1
}
if ! compgen -G "$("$cxx" -print-runtime-dir)/libclang_rt.fuzzer-*.a" >/dev/null; then
  echo "fuzz: clang 16 has no libFuzzer runtime; scripts/setup.sh test installs it (libclang-rt-16-dev)" >&2
  exit 1
fi

targets=()
for source in "$root"/fuzz/*_fuzz.cpp; do
  [ -e "$source" ] && targets+=("$(basename "$source" .cpp)")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no fuzz/*_fuzz.cpp targets" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCANOPY_FUZZ=ON -DCANOPY_TESTS=OFF -DCANOPY_SANITIZE=ON >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" || exit 1

scratch=$(mktemp -d "${TMPDIR:-/tmp}/canopy-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/artifacts"
rm -rf "$artifacts"

# Left to search on its own, the sanitizer runtime rejects the llvm-symbolizer on the PATH and
# prints bare addresses, so name one; clang 16 brings none, but binutils' addr2line is always
# there.
symbolizer=
for s in llvm-symbolizer-16 llvm-symbolizer addr2line; do
  symbolizer=$(command -v "$s") && break
done
# Our settings come last so that they win over any inherited ones: leaks must fail the run.
sanitizer_options="symbolize=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:$sanitizer_options"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1:$sanitizer_options"

fuzz_one() {  # target; writes $scratch/<target>/log
  local target=$1 dir="$scratch/$1"
  mkdir -p "$dir/corpus" "$artifacts/$target"
  if [ -d "$root/fuzz/corpus/$target" ]; then cp -R "$root/fuzz/corpus/$target/." "$dir/corpus/"; fi
  # 8 KiB holds any request head, PEM chain, Range value or frame sequence worth trying; one
  # input running 10 s counts as a hang. The outer timeout catches a wedged process, which
  # libFuzzer's own clock cannot.
  # The HTTP/1.x engine logs as the server does (the semicolon warning, for one): its standard
  # error is closed, while libFuzzer's and the sanitizers' reports still reach the log.
  local quiet=()
  [ "$target" = http1_engine_fuzz ] && quiet=(-close_fd_mask=2)
  timeout -k 10 $((seconds + 120)) "$build/$target" -max_total_time="$seconds" -max_len=8192 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${quiet[@]}" \
    -artifact_prefix="$artifacts/$target/" "$dir/corpus" >"$dir/log" 2>&1
  echo $? >"$dir/rc"
}

jobs=$(nproc)
[ "$jobs" -le ${#targets[@]} ] || jobs=${#targets[@]}
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
start=$SECONDS
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  fuzz_one "$target" &
done
wait

status=0
failed=()
for target in "${targets[@]}"; do
  log="$scratch/$target/log"
  rc=$(cat "$scratch/$target/rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
  cov=$(sed -n 's/^#[0-9]*.*DONE .*cov: \([0-9]*\).*/\1/p' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    printf '%-24s ok       %s runs, coverage %s\n' "$target" "${runs:-?}" "${cov:-?}"
    continue
  fi
  status=1
  failed+=("$target")
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then what="wedged (killed after $((seconds + 120)) s)"
  elif grep -q 'ERROR: libFuzzer: timeout' "$log"; then what="timeout"
  elif grep -q 'ERROR: LeakSanitizer' "$log"; then what="leak"
  elif grep -q 'ERROR: libFuzzer: out-of-memory' "$log"; then what="out of memory"
  elif grep -q 'runtime error:' "$log"; then what="undefined behaviour"
  elif grep -q 'ERROR: AddressSanitizer' "$log"; then what="memory error"
  else what="crash"
  fi
  input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
  printf '%-24s FAILED   %s (exit %s), input: %s\n' "$target" "$what" "$rc" "${input:-none written}"
done
echo "fuzz: $(( ${#targets[@]} - ${#failed[@]} )) clean, ${#failed[@]} failed, $((SECONDS - start)) s"

for target in "${failed[@]}"; do
  log="$scratch/$target/log"
  input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
  echo
  echo "==== $target"
  # The report starts where a sanitizer or libFuzzer first complains; the start-up lines before
  # it only list the corpus.
  first=$(grep -n -m1 -E '^(==[0-9]+==|ERROR: |.*runtime error:|ALARM: )' "$log" | cut -d: -f1)
  tail -n +"${first:-1}" "$log" | head -200
  if [ -n "$input" ] && [ -f "$input" ]; then
    echo "---- input $input ($(stat -c %s "$input") bytes), base64:"
    base64 "$input"
    echo "---- reproduce: $build/$target $input"
  fi
done
exit $status
