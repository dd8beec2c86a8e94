#!/usr/bin/env bash
# Soak test: runs canopy under mixed HTTP/2, HTTP/1.1 and HTTP/1.0 load for a while and checks
# that it stays alive, answers correctly, reports nothing to the sanitizers and holds its memory
# and descriptor counts flat. Not part of scripts/test.sh; run it by hand:
#
#   tests/stress/soak.sh [MINUTES] [BINARY]      (defaults: 30, build/asan/canopy)
#
# Needs h2load, wrk, curl, openssl and cmp. Client load is kept to a few CPUs on purpose: the
# sanitizer build is slow and the machine is usually shared with fuzzers.
set -euo pipefail

minutes=${1:-30}
repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${2:-$repo/build/asan/canopy}")
[[ $minutes =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [MINUTES] [BINARY]" >&2; exit 2; }
[ -x "$bin" ] || { echo "not an executable: $bin" >&2; exit 2; }
for tool in h2load wrk curl openssl cmp timeout; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done

work=$(mktemp -d /tmp/canopy-soak.XXXXXX)
site=$work/site
log=$work/server.log
fails=$work/failures.log      # one line per client failure; its line count is the tally
: >"$fails"
server_pid=""
workers=()

# Kills a process and everything below it, children first, by PID only. Workers run their
# clients under `timeout`, which forwards the signal to its command.
kill_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}

stop_server() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

cleanup() {
  local w
  for w in "${workers[@]}"; do kill_tree "$w"; done
  stop_server
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The served directory ----------------------------------------------------------------------
mkdir -p "$site/dir"
(cd "$site" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -keyout key.pem -out cert.pem 2>/dev/null)
head -c 1024 /dev/urandom >"$site/small-1k.bin"
head -c 16384 /dev/urandom >"$site/small-16k.bin"
head -c $((8 << 20)) /dev/urandom >"$site/big-8m.bin"
truncate -s 100M "$site/sparse-100m.bin"   # no disk space, but served like any 100 MiB file
for i in $(seq -w 1 300); do echo "entry $i" >"$site/dir/entry-$i.txt"; done

# --- The server ----------------------------------------------------------------------------------
# detect_leaks only matters if canopy exits by itself (a fatal error): killed by a signal it
# never reaches the exit-time leak check, so memory growth is judged from RSS as well.
(cd "$site" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  exec "$bin" >"$work/server.out" 2>"$log") &
server_pid=$!

port=""
for _ in $(seq 300); do   # the sanitizer build can take a while to start on a loaded machine
  port=$(sed -n 's/^Serving \.\/ on :\([0-9]*\) .*/\1/p' "$log")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$port" ]; then
  echo "canopy did not start; its log ($log):" >&2
  cat "$log" >&2
  exit 1
fi
base=https://127.0.0.1:$port
for _ in $(seq 100); do
  timeout 5 curl -sk --noproxy '*' -o /dev/null "$base/small-1k.bin" && break
  sleep 0.2
done

# Both read 0 once the server is gone, which the liveness checks then report.
rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$server_pid/status" 2>/dev/null || echo 0; }
fd_count() { ls "/proc/$server_pid/fd" 2>/dev/null | wc -l || true; }
requests() { grep -c 'Serving file:' "$log" || true; }
failures() { wc -l <"$fails"; }
alive() { kill -0 "$server_pid" 2>/dev/null; }

sleep 1   # let the readiness probe's connection close before counting descriptors
idle_fds=$(fd_count)
echo "canopy $bin on port $port (pid $server_pid), scratch $work"
echo "idle before load: rss $(rss_mib) MiB, $idle_fds descriptors; load for $minutes min"

# Workers are subshells: they learn of the end from a file, not from a variable.
deadline=$((EPOCHSECONDS + minutes * 60))
stop=$work/stop
running() { [ ! -e "$stop" ] && ((EPOCHSECONDS < deadline)) && alive; }
fail() { echo "$(date +%T) $*" >>"$fails"; }

# --- Load generators -----------------------------------------------------------------------------
# Each runs bounded rounds until the deadline; a round that cannot finish is cut by `timeout` and
# counted as a failure.
round=12   # seconds of load per h2load/wrk round
# Request rates are capped (--rps, per connection) so the sanitizer build's server threads do
# not take over a shared machine; wrk cannot be capped and gets few connections instead.

# Runs h2load (whose exit status ignores failed requests) and checks its summary: every request
# done, none failed or errored, only 2xx/3xx answers.
h2load_round() {   # name, h2load arguments...
  local name=$1 out
  shift
  if ! out=$(timeout $((round + 60)) h2load "$@" 2>&1); then
    fail "$name: h2load exited with an error: $(tail -n 3 <<<"$out" | tr '\n' ' ')"
    return 0
  fi
  local reqs codes
  reqs=$(grep '^requests:' <<<"$out" || true)
  codes=$(grep '^status codes:' <<<"$out" || true)
  # requests: T total, S started, D done, OK succeeded, F failed, E errored, X timeout
  # status codes: A 2xx, B 3xx, C 4xx, D 5xx
  if ! awk -v r="$reqs" -v c="$codes" 'BEGIN {
         n = split(r, a, /[ ,]+/); split(c, b, /[ ,]+/)
         exit !(n >= 14 && a[8] > 0 && a[10] == 0 && a[12] == 0 && a[14] == 0 && b[7] == 0 && b[9] == 0)
       }'; then
    fail "$name: $reqs / $codes"
  fi
}

# HTTP/2 over long-lived connections with many concurrent streams; now and then large files.
h2_keepalive() {
  while running; do
    h2load_round h2-small -D "$round" -c 8 -m 16 -t 1 --rps 150 \
      "$base/small-1k.bin" "$base/small-16k.bin" "$base/dir/" "$base/"
    running || break
    h2load_round h2-large -n 16 -c 2 -m 4 -t 1 "$base/big-8m.bin"
  done
}

# HTTP/1.1 keep-alive, alternating wrk and h2load --h1 (no ALPN "h2" from either).
h1_keepalive() {
  local out
  while running; do
    if ! out=$(timeout $((round + 30)) wrk -t 1 -c 4 -d "${round}s" --timeout 10s "$base/small-16k.bin" 2>&1); then
      fail "wrk exited with an error: $(tail -n 3 <<<"$out" | tr '\n' ' ')"
    elif grep -qE 'Non-2xx|Socket errors' <<<"$out" || ! grep -qE '^ +[0-9]+ requests in' <<<"$out"; then
      fail "wrk: $(grep -E 'requests in|Non-2xx|Socket errors' <<<"$out" | tr '\n' ' ')"
    fi
    running || break
    h2load_round h1-small --h1 -D "$round" -c 8 -t 1 --rps 100 "$base/small-1k.bin" "$base/dir/"
  done
}

# Fresh connections: full TLS handshakes, a few requests each (or just one), then close.
new_connections() {
  while running; do
    h2load_round h2-newconn -n 300 -c 30 -t 1 "$base/small-1k.bin"
    h2load_round h1-newconn --h1 -n 100 -c 100 -t 1 "$base/small-16k.bin"
    h2load_round h2-oneshot -n 100 -c 100 -t 1 "$base/dir/"
    sleep 1
  done
}

# Single curl requests, each on a new connection, checking the answers themselves.
c() { timeout 150 curl -sk --noproxy '*' --max-time 120 "$@"; }

expect_code() {   # name, expected status, curl arguments...
  local name=$1 want=$2 got
  shift 2
  got=$(c -o /dev/null -w '%{http_code}' "$@") || { fail "$name: curl exit $?"; return 0; }
  [ "$got" = "$want" ] || fail "$name: status $got, expected $want"
}

# The whole body must equal the file (content and size); cmp reads the download from a pipe.
expect_file() {   # name, file, curl arguments...
  local name=$1 file=$2
  shift 2
  c -f -o - "$@" | cmp -s - "$file" || fail "$name: download differs from $file (or curl failed)"
}

# A single range must be exactly those bytes of the file.
expect_range() {   # name, file, offset, length, curl arguments...
  local name=$1 file=$2 off=$3 len=$4 tmp=$work/range.tmp
  shift 4
  if ! c -f -r "$off-$((off + len - 1))" -o "$tmp" "$@"; then
    fail "$name: curl failed"
  elif [ "$(stat -c %s "$tmp")" != "$len" ] || ! cmp -s -n "$len" -i "$off:0" "$file" "$tmp"; then
    fail "$name: wrong bytes"
  fi
}

curl_checks() {
  local i=0 proto head etag lm len got
  while running; do
    i=$((i + 1))
    if ((i % 2)); then proto=--http2; else proto=--http1.1; fi
    local u=$base/small-16k.bin

    expect_file "get $proto" "$site/small-16k.bin" "$proto" "$u"
    # HTTP/1.0 without ALPN: canopy refuses a handshake offering only "http/1.0", as curl -0 does.
    expect_file "get http/1.0" "$site/small-1k.bin" -0 --no-alpn "$base/small-1k.bin"

    # HEAD: no body, the file's length, and the validators used below.
    if head=$(c "$proto" -I "$u" | tr -d '\r'); then
      etag=$(sed -n 's/^etag: *//Ip' <<<"$head")
      lm=$(sed -n 's/^last-modified: *//Ip' <<<"$head")
      len=$(sed -n 's/^content-length: *//Ip' <<<"$head")
      [[ $head =~ ^HTTP/[0-9.]+\ 200 ]] || fail "head $proto: $(head -n 1 <<<"$head")"
      [ "$len" = 16384 ] || fail "head $proto: content-length '$len'"
      # canopy need not send an ETag (Last-Modified is its validator), but one it sends must work.
      [ -z "$etag" ] || expect_code "if-none-match $proto" 304 "$proto" -H "If-None-Match: $etag" "$u"
      if [ -n "$lm" ]; then
        expect_code "if-modified-since $proto" 304 "$proto" -H "If-Modified-Since: $lm" "$u"
      else
        fail "head $proto: no Last-Modified"
      fi
      expect_code "if-none-match other $proto" 200 "$proto" -H 'If-None-Match: "other"' "$u"
    else
      fail "head $proto: curl failed"
    fi

    # Ranges: two ranges come back as multipart/byteranges, one as exactly those bytes.
    if got=$(c "$proto" -r 0-99,200-299 -o /dev/null -w '%{http_code} %{content_type}' "$u"); then
      [[ $got == "206 multipart/byteranges"* ]] || fail "multi-range $proto: $got"
    else
      fail "multi-range $proto: curl failed"
    fi
    expect_range "range $proto" "$site/small-16k.bin" 100 100 "$proto" "$u"
    expect_range "large range $proto" "$site/big-8m.bin" 5000000 100000 "$proto" "$base/big-8m.bin"

    # The listing names every entry.
    if got=$(c -f "$proto" "$base/dir/"); then
      for n in 001 150 300; do
        grep -q "entry-$n.txt" <<<"$got" || fail "listing $proto: entry-$n.txt missing"
      done
    else
      fail "listing $proto: curl failed"
    fi

    expect_code "404 $proto" 404 "$proto" "$base/no-such-file"
    expect_code "key.pem $proto" 404 "$proto" "$base/key.pem"
    expect_code "key.pem http/1.0" 404 -0 --no-alpn "$base/key.pem"

    expect_file "large $proto" "$site/big-8m.bin" "$proto" "$base/big-8m.bin"
    ((i % 4)) || expect_file "sparse $proto" "$site/sparse-100m.bin" "$proto" "$base/sparse-100m.bin"
  done
}

h2_keepalive & workers+=($!)
h1_keepalive & workers+=($!)
new_connections & workers+=($!)
curl_checks & workers+=($!)

# --- Once a minute -------------------------------------------------------------------------------
start=$EPOCHSECONDS
first_rss="" first_fds=""
for m in $(seq "$minutes"); do
  while alive && ((EPOCHSECONDS < start + m * 60)); do sleep 1; done
  alive || { echo "canopy died after $(((EPOCHSECONDS - start) / 60)) min"; break; }
  rss=$(rss_mib) fds=$(fd_count)
  [ -n "$first_rss" ] || { first_rss=$rss; first_fds=$fds; }
  printf 'min %3d  rss %7.1f MiB  fds %5d  requests %9d  failures %d\n' \
    "$m" "$rss" "$fds" "$(requests)" "$(failures)"
done

# --- Verdict -------------------------------------------------------------------------------------
touch "$stop"   # workers finish their current round and stop
for w in "${workers[@]}"; do
  wait "$w" || fail "a load worker (pid $w) exited with status $?"
done
workers=()

verdict=PASS
reasons=()
end_rss="" end_fds=""
if alive; then
  # Closed connections can take a moment to be torn down; wait for the idle count, bounded.
  for _ in $(seq 60); do (($(fd_count) <= idle_fds)) && break; sleep 1; done
  end_rss=$(rss_mib) end_fds=$(fd_count)
  [ -n "$first_rss" ] || { first_rss=$end_rss; first_fds=$end_fds; }
fi
if alive; then
  if ! awk -v a="$first_rss" -v b="$end_rss" 'BEGIN { exit !(b <= a * 1.10 + 32) }'; then
    verdict=FAIL; reasons+=("rss grew from $first_rss to $end_rss MiB")
  fi
  if ((end_fds > idle_fds)); then
    verdict=FAIL; reasons+=("$end_fds descriptors after load, $idle_fds before")
  fi
else
  status=0; wait "$server_pid" || status=$?
  server_pid=""
  verdict=FAIL; reasons+=("canopy died, exit status $status")
  echo "--- last server log lines other than requests:"
  grep -v 'Serving file:' "$log" | tail -n 30
fi
total_requests=$(requests)
stop_server

# For information only: the kinds of log lines other than requests (handshake errors, say).
echo "--- other server log lines, by kind (first 5):"
grep -vE 'Serving file:|^[0-9/]{10} [0-9:]{8} ?$|^Serving \./ on ' "$log" \
  | sed -E 's/^[0-9/]{10} [0-9:]{8} //; s/[0-9.]+:[0-9]+/ADDR/g' | sort | uniq -c | sort -rn | head -n 5 || true

if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$log"; then
  verdict=FAIL; reasons+=("sanitizer report")
  echo "--- sanitizer report:"
  grep -vE '^[0-9/]{10} [0-9:]{8} Serving file:' "$log" \
    | grep -A 80 -m 5 -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:'
fi
if (($(failures) > 0)); then
  verdict=FAIL; reasons+=("$(failures) client failures")
  echo "--- client failures (first 20):"; head -n 20 "$fails"
fi

echo "--- $minutes min, $total_requests requests, $(failures) client failures"
echo "rss: ${first_rss:-?} MiB after the first minute, ${end_rss:-?} MiB at the end (limit: +10% +32 MiB)"
echo "descriptors: $idle_fds idle before load, ${first_fds:-?} after the first minute, ${end_fds:-?} at the end"
if [ $verdict = PASS ]; then
  echo "PASS"
  rm -rf "$work"
else
  printf -v why '%s; ' "${reasons[@]}"
  echo "FAIL: ${why%; }   (logs kept in $work)"
  exit 1
fi
