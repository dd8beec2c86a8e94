#!/usr/bin/env bash
# Resident memory after bursts of connections, and small-file throughput, for canopy under
# different allocators, one server at a time (loopback only; figures printed, nothing asserted):
#   bench/allocator.sh [cycles] [burst]        (defaults 3 cycles of 10000 connections)
# Each variant is "name=binary[:preloaded library]"; VARIANTS overrides the list, for example
#   VARIANTS="glibc=/tmp/old/canopy jemalloc=/tmp/old/canopy:/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"
# A burst is h2load making `burst` TLS connections at once (HTTP/2, one 1 KiB request each),
# which then close; RSS is read 3 s after each burst. The throughput row is h2load over 64
# HTTP/2 connections with 10 streams each for 8 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cycles=${1:-3}
burst=${2:-10000}
lib=/usr/lib/x86_64-linux-gnu
default_bin=${CANOPY_BIN:-$root/build/rel/canopy}
variants=${VARIANTS:-"glibc=$default_bin jemalloc=$default_bin:$lib/libjemalloc.so.2 mimalloc=$default_bin:$lib/libmimalloc.so.2"}

bin=""
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
begin_run
make_site
ulimit -n "$(ulimit -Hn)"

rss_mib() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$server_pid/status"; }

printf '%-10s %10s %s %12s\n' variant idle "RSS after each burst (MiB)" "1 KiB req/s"
for v in $variants; do
  name=${v%%=*}
  spec=${v#*=}
  bin=${spec%%:*}
  case $bin in /*) ;; *) bin=$root/$bin ;; esac
  preload=""
  [[ $spec == *:* ]] && preload=${spec#*:}
  start_canopy "$server_cpus" "$work/err.$name" "$preload" >/dev/null
  wait_ready "$port"
  idle=$(rss_mib)
  after=()
  for _ in $(seq "$cycles"); do
    taskset -c "$client_cpus" h2load -n "$burst" -c "$burst" -t 8 "https://127.0.0.1:$port/small.html" >"$work/burst" 2>&1 || true
    sleep 3
    after+=("$(rss_mib)")
  done
  rps=$(taskset -c "$client_cpus" h2load -D 8 -c 64 -m 10 -t 8 "https://127.0.0.1:$port/small.html" 2>/dev/null |
        sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
  printf '%-10s %10s %s %12s\n' "$name" "$idle" "${after[*]}" "${rps:-?}"
  stop_server
done
