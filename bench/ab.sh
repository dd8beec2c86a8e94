#!/usr/bin/env bash
# Two canopy binaries against each other under one load, in alternating short runs, each on a
# fresh server (loopback only; figures printed, nothing asserted):
#   bench/ab.sh BINARY_A BINARY_B [load] [pairs] [seconds]
# load is one of
#   h2        1 KiB file over HTTP/2, h2load -c 64 -m 10 (default)
#   h1        1 KiB file over HTTP/1.1 keep-alive, wrk -c 64
#   close     1 KiB file with "Connection: close", wrk -c 64 (one TLS connection per request)
#   large     100 MB file over HTTP/1.1, wrk -c 4
#   h2large   100 MB file over one HTTP/2 connection, h2load -c 1 -m 1 (as many as fit the time)
# pairs defaults to 6, seconds (per run) to 4. For every run it prints requests/s and the server's
# CPU time per request (utime + stime from /proc over the run). On a machine whose speed drifts,
# CPU per request of interleaved runs says more than requests/s of a single long one; the last
# lines give each binary's runs sorted, their medians and in how many pairs B used less CPU.
# SERVER_CPUS and CLIENT_CPUS as for compare.sh (default: the first half of this script's CPUs
# for the server, the rest for the client).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,15p' "$0" >&2; exit 2; }
binaries=("$(realpath "$1")" "$(realpath "$2")")   # the server starts in its own directory
load=${3:-h2}
pairs=${4:-6}
seconds=${5:-4}
client_conf=$root/bench/conf/openssl-client.cnf
for b in "${binaries[@]}"; do [ -x "$b" ] || { echo "not an executable: $b" >&2; exit 2; }; done

bin=""
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
begin_run
client_threads=$(taskset -c "$client_cpus" nproc)
(( client_threads > 8 )) && client_threads=8
make_site
if [ "$load" = large ] || [ "$load" = h2large ]; then
  head -c 100000000 /dev/urandom > "$site/large.bin"
  chmod 644 "$site/large.bin"
fi

cpu_ticks() {   # utime + stime of the server, in clock ticks
  awk '{print $14 + $15}' "/proc/$server_pid/stat"
}

one_run() {   # binary -> "requests/s us-per-request"
  bin=$1
  start_canopy "$server_cpus" "$work/canopy.log" >/dev/null
  wait_ready "$port"
  local url="https://127.0.0.1:$port" before after out requests rps
  before=$(cpu_ticks)
  case $load in
    h2)
      out=$(taskset -c "$client_cpus" h2load -t "$client_threads" -c 64 -m 10 -D "$seconds" "$url/small.html" 2>&1)
      requests=$(awk '/^requests:/ {print $8}' <<<"$out")
      rps=$(awk '/^finished in/ {print $4}' <<<"$out") ;;
    h2large)
      # A count rather than a duration, as each request is long: about 0.2 s.
      out=$(taskset -c "$client_cpus" h2load -t 1 -c 1 -m 1 -n $((seconds * 5)) "$url/large.bin" 2>&1)
      requests=$(awk '/^requests:/ {print $8}' <<<"$out")
      rps=$(awk '/^finished in/ {print $4}' <<<"$out") ;;
    h1 | close | large)
      local args=(-t "$client_threads" -c 64 -d "${seconds}s") path=small.html
      [ "$load" = close ] && args+=(-H "Connection: close")
      if [ "$load" = large ]; then args=(-t 4 -c 4 -d "${seconds}s"); path=large.bin; fi
      out=$(OPENSSL_CONF=$client_conf taskset -c "$client_cpus" wrk "${args[@]}" "$url/$path" 2>&1)
      requests=$(awk '/requests in/ {print $1}' <<<"$out")
      rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out") ;;
    *) echo "unknown load: $load" >&2; exit 2 ;;
  esac
  after=$(cpu_ticks)
  stop_server
  awk -v r="${rps:-0}" -v n="${requests:-0}" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN {if (n > 0) printf "%s %.2f\n", r, t * 1e6 / hz / n; else print "? ?"}'
}

echo "load $load, $pairs pairs of ${seconds}s runs; server on CPUs $server_cpus, client on $client_cpus"
echo "A = ${binaries[0]}"
echo "B = ${binaries[1]}"
declare -a cpu_a cpu_b
wins=0
for i in $(seq "$pairs"); do
  read -r rps_a us_a < <(one_run "${binaries[0]}")
  read -r rps_b us_b < <(one_run "${binaries[1]}")
  printf 'pair %2d   A %12s req/s %10s us/req   B %12s req/s %10s us/req\n' "$i" "$rps_a" "$us_a" "$rps_b" "$us_b"
  cpu_a+=("$us_a")
  cpu_b+=("$us_b")
  awk -v a="$us_a" -v b="$us_b" 'BEGIN {exit !(b < a)}' && wins=$((wins + 1))
done
for side in a b; do
  declare -n list=cpu_$side
  printf '%s us/req sorted: %s   median %s\n' "${side^^}" "$(printf '%s\n' "${list[@]}" | sort -g | paste -sd' ')" \
    "$(printf '%s\n' "${list[@]}" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')"
done
echo "B used less CPU per request in $wins of $pairs pairs"
