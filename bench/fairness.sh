#!/usr/bin/env bash
# How long small requests wait while a client downloads a large file as fast as it can from
# the same worker (loopback only; figures printed, nothing asserted):
#   bench/fairness.sh [BINARY]        (default: build/rel/canopy)
# canopy runs on one CPU, so one event loop serves both clients. For each protocol of the
# download (HTTP/2, then HTTP/1.1), h2load fetches a 100 MB file over one connection again and
# again while a second h2load makes 200 requests for a 1 KiB file, one at a time, over HTTP/2;
# the lines are h2load's "time for request" (min, max, mean, sd) of the small requests, first
# without the download for reference. SERVER_CPUS picks the CPU (default: the first of this
# script's), CLIENT_CPUS the clients' (the rest).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/rel/canopy}")
[ -x "$bin" ] || { echo "not an executable: $bin" >&2; exit 2; }

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
begin_run
server_cpus=${server_cpus%%[,-]*}
make_site
head -c 100000000 /dev/urandom > "$site/large.bin"
chmod 644 "$site/large.bin"
# The client CPUs in two halves: split_cpus's own split, run on those CPUs alone.
read -r bulk_cpus probe_cpus < <(taskset -c "$client_cpus" env -u SERVER_CPUS -u CLIENT_CPUS \
  bash -c 'source "$1"; split_cpus; echo "$server_cpus $client_cpus"' _ "$root/bench/lib.sh")

start_canopy "$server_cpus" "$work/canopy.log" >/dev/null
wait_ready "$port"
url="https://127.0.0.1:$port"
probe() {
  taskset -c "$probe_cpus" h2load -t 1 -c 1 -m 1 -n 200 "$url/small.html" 2>&1 |
    awk '/^time for request:/ {print "min " $4 ", max " $5 ", mean " $6 ", sd " $7}'
}
echo "canopy $bin on CPU $server_cpus; download on $bulk_cpus, small requests on $probe_cpus"
printf '%-28s %s\n' "no download:" "$(probe)"
for protocol in h2 h1; do
  flag=""
  [ "$protocol" = h1 ] && flag=--h1
  taskset -c "$bulk_cpus" h2load $flag -t 1 -c 1 -m 1 -n 1000 "$url/large.bin" >/dev/null 2>&1 &
  bulk=$!
  sleep 0.5
  printf '%-28s %s\n' "during a $protocol download:" "$(probe)"
  kill "$bulk" 2>/dev/null || true
  wait "$bulk" 2>/dev/null || true
done
