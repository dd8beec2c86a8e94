#!/usr/bin/env bash
# Serves one temporary directory with canopy, nginx and h2o (TLS 1.3, one ECDSA P-256
# certificate, access logging on, as many workers as cores, loopback only) and loads them one
# at a time with the same clients:
#   1. h2load, 1 KiB file, [connections] x 10 streams for [seconds]: requests/s
#   2. h2load, 100 MiB file, one connection, one stream: MB/s
#   3. [idle] HTTP/2 connections held open after one request each: resident memory per connection
#   4. wrk (HTTP/1.1), 1 KiB file, [connections] for [seconds]: requests/s
# Prints every command it runs and a table; asserts nothing. Client and servers share the
# machine's cores, so the figures compare servers on this machine only.
#   bench/compare.sh [seconds] [connections] [idle]
# CANOPY_BIN overrides the canopy binary (default: a release build in build/bench-release);
# CLIENT_THREADS the threads of h2load and wrk.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
connections=${2:-64}
idle=${3:-5000}
cores=$(nproc)
client_threads=${CLIENT_THREADS:-$(( cores > 4 ? 4 : cores ))}
(( client_threads > connections )) && client_threads=$connections
large_requests=10
py=/usr/bin/python3   # Debian's, which has python3-h2
client_conf=$root/bench/conf/openssl-client.cnf

need=()
command -v nginx >/dev/null || need+=(nginx)
command -v h2o >/dev/null || need+=(h2o)
command -v h2load >/dev/null || need+=(nghttp2-client)
command -v wrk >/dev/null || need+=(wrk)
"$py" -c 'import h2' 2>/dev/null || need+=(python3-h2)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  # Debian starts a freshly installed server by default; these ones must only run here.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  for unit in nginx h2o; do
    $sudo systemctl disable --now "$unit" >/dev/null 2>&1 || true
  done
fi

bin=${CANOPY_BIN:-}
if [ -z "$bin" ]; then
  cmake -S "$root" -B "$root/build/bench-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/bench-release" --target canopy >/dev/null
  bin=$root/build/bench-release/canopy
fi
case $bin in /*) ;; *) bin=$root/$bin ;; esac

# 5000 connections are 5000 descriptors in the client and in each server.
ulimit -n "$(ulimit -Hn)"
(( $(ulimit -n) > idle + 100 )) || echo "warning: ulimit -n is $(ulimit -n), below $idle idle connections" >&2

work=$(mktemp -d)
chmod 755 "$work"   # nginx's and h2o's workers drop to another user
server_pid=""
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}
cleanup() { stop_server; rm -rf "$work"; }
trap cleanup EXIT

site="$work/site"
mkdir -p "$site" "$work/nginx/tmp" "$work/h2o"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
  -keyout "$site/key.pem" -out "$site/cert.pem" 2>/dev/null
chmod 644 "$site"/*.pem
head -c 1024 /dev/urandom > "$site/small.html"
head -c $((100 * 1024 * 1024)) /dev/urandom > "$site/large.mp4"
chmod 644 "$site"/*.html "$site"/*.mp4

free_port() {
  "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
render() {   # template, port -> config in $work
  sed -e "s|@WORK@|$work|g; s|@SITE@|$site|g; s|@PORT@|$2|g; s|@THREADS@|$cores|g" \
    "$root/bench/conf/$1" > "$work/${1%.conf}/$1"
}

# Opens N TLS 1.3 + h2 connections, each with the preface, both SETTINGS acknowledged and one
# GET answered, holds them idle and reads the server's memory before and while they are held.
cat > "$work/idle_h2.py" <<'PY'
import asyncio, os, resource, ssl, sys, time
import h2.config, h2.connection, h2.events

host, port, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
root_pid = int(sys.argv[5])

def tree(pid):
    children = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(p))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out

def field(path, name):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

def memory():   # KiB summed over the server's processes: (VmRSS, Pss)
    pids = tree(root_pid)
    return (sum(field(f"/proc/{p}/status", "VmRSS:") for p in pids),
            sum(field(f"/proc/{p}/smaps_rollup", "Pss:") for p in pids), len(pids))

async def open_one(ctx, gate, held, failures):
    async with gate:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(host, port, ssl=ctx, server_hostname="localhost"), 30)
            tls = writer.get_extra_info("ssl_object")
            if tls.selected_alpn_protocol() != "h2" or tls.version() != "TLSv1.3":
                raise RuntimeError(f"{tls.version()} {tls.selected_alpn_protocol()}")
            conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            conn.initiate_connection()
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, [(":method", "GET"), (":scheme", "https"),
                                       (":authority", f"{host}:{port}"), (":path", path)],
                              end_stream=True)
            writer.write(conn.data_to_send())
            settings_acked = remote_settings = done = False
            while not (settings_acked and remote_settings and done):
                data = await asyncio.wait_for(reader.read(65536), 30)
                if not data:
                    raise RuntimeError("closed during setup")
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.SettingsAcknowledged):
                        settings_acked = True
                    elif isinstance(event, h2.events.RemoteSettingsChanged):
                        remote_settings = True
                    elif isinstance(event, h2.events.DataReceived):
                        conn.acknowledge_received_data(event.flow_controlled_length, stream)
                    elif isinstance(event, h2.events.StreamEnded):
                        done = True
                    elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                        raise RuntimeError(type(event).__name__)
                writer.write(conn.data_to_send())   # our SETTINGS ack among it
            await writer.drain()
            held.append((reader, writer))
        except Exception as e:  # counted and shown, the rest go on
            failures.append(repr(e))

async def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.set_alpn_protocols(["h2"])
    await asyncio.sleep(1)
    before = memory()
    held, failures = [], []
    gate = asyncio.Semaphore(64)   # handshakes in flight at once
    start = time.monotonic()
    await asyncio.gather(*(open_one(ctx, gate, held, failures) for _ in range(count)))
    opened = time.monotonic() - start
    await asyncio.sleep(3)   # lets the server finish whatever follows the last request
    during = memory()
    alive = sum(1 for r, _ in held if not r.at_eof())
    print(f"before_rss={before[0]} before_pss={before[1]} during_rss={during[0]} "
          f"during_pss={during[1]} processes={during[2]} opened={len(held)} alive={alive} "
          f"failed={len(failures)} open_seconds={opened:.1f}")
    if failures:
        print("first failure:", failures[0], file=sys.stderr)
    for _, w in held:
        w.close()

asyncio.run(main())
PY

wait_ready() {   # port
  for _ in $(seq 100); do
    curl -k -s --noproxy '*' --max-time 2 -o /dev/null "https://127.0.0.1:$1/small.html" && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

start_server() {   # name; sets server_pid, port, log
  case $1 in
    canopy)
      (cd "$site" && exec "$bin" >"$work/canopy.out" 2>"$work/canopy.log") &
      server_pid=$!
      log=$work/canopy.log
      port=""
      for _ in $(seq 100); do
        port=$(sed -n 's/^Serving \.\/ on :\([0-9]*\) .*/\1/p' "$log")
        [ -n "$port" ] && break
        sleep 0.1
      done
      echo "+ (cd $site && $bin 2>$log)   # port $port (first free of 8000-8009), $cores workers"
      ;;
    nginx)
      port=$(free_port)
      render nginx.conf "$port"
      log=$work/nginx/access.log
      echo "+ nginx -e $work/nginx/error.log -c $work/nginx/nginx.conf -g 'daemon off;'"
      nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
      server_pid=$!
      ;;
    h2o)
      port=$(free_port)
      render h2o.conf "$port"
      log=$work/h2o/access.log
      echo "+ h2o -c $work/h2o/h2o.conf"
      h2o -c "$work/h2o/h2o.conf" >"$work/h2o/out" 2>&1 &
      server_pid=$!
      ;;
  esac
  if ! wait_ready "$port"; then
    echo "$1 did not start" >&2
    cat "$work"/canopy.log "$work"/nginx/error.log "$work"/h2o/out 2>/dev/null >&2 || true
    exit 1
  fi
}

log_lines() {   # lines in the current server's request log (canopy's stderr holds a few others)
  if [ "$log" = "$work/canopy.log" ]; then grep -c 'Serving file: ' "$log" || true
  else wc -l < "$log"; fi
}

exec 3>&1   # the terminal, for the commands echoed from inside captured output
run() { echo "+ $*" >&3; "$@"; }

declare -A cell
declare -A note
servers=(canopy nginx h2o)

echo "cores: $cores (workers per server); client threads: $client_threads"
echo "canopy: $bin ($(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet 2>/dev/null || echo ', uncommitted changes'))"
echo "nginx:  $(nginx -v 2>&1 | sed 's/^nginx version: //')"
echo "h2o:    $(h2o --version | head -1 | sed 's/^h2o version //')"
echo "h2load: $(h2load --version | head -1); wrk: $(wrk -v 2>&1 | head -1 | awk '{print $2}'); $(openssl version | cut -d' ' -f1-2)"
echo "files:  small.html 1024 bytes, large.mp4 $((100 * 1024 * 1024)) bytes, random"
echo

for name in "${servers[@]}"; do
  echo "== $name"
  start_server "$name"
  url="https://127.0.0.1:$port"
  tls=$(OPENSSL_CONF=$client_conf openssl s_client -connect "127.0.0.1:$port" -alpn h2 -servername localhost </dev/null 2>/dev/null \
          | awk -F': ' '/^ALPN protocol/ {a=$2} /^New, / {v=$0} END {print v ", ALPN " a}')
  echo "   $tls"

  # The idle set goes first, on a fresh server, so its baseline is not what earlier load left.
  before=$(log_lines)
  before_rss=0 before_pss=0 during_rss=0 during_pss=0 opened=0 alive=0
  out=$(run "$py" "$work/idle_h2.py" 127.0.0.1 "$port" "$idle" /small.html "$server_pid") || true
  echo "   $out"
  eval "$(grep '^before_rss=' <<<"$out" || true)"
  if (( opened > 0 )); then
    cell[idle_rss,$name]=$(awk -v a="$before_rss" -v b="$during_rss" -v n="$opened" 'BEGIN {printf "%.1f", (b - a) / n}')
    cell[idle_pss,$name]=$(awk -v a="$before_pss" -v b="$during_pss" -v n="$opened" 'BEGIN {printf "%.1f", (b - a) / n}')
  fi
  cell[idle_base,$name]=$(awk -v k="$before_rss" 'BEGIN {printf "%.1f", k / 1024}')
  cell[idle_alive,$name]="$alive/$idle"
  note[idle,$name]="log +$(( $(log_lines) - before ))"
  sleep 1   # lets the server close the idle set before the load

  before=$(log_lines)
  result=$(run h2load -t "$client_threads" -c "$connections" -m 10 -D "$seconds" --warm-up-time 1 "$url/small.html" 2>&1)
  cell[h2_small,$name]=$(awk '/^finished in/ {print $4}' <<<"$result")
  failed=$(awk '/^requests:/ {print $10}' <<<"$result")
  note[h2_small,$name]="failed ${failed:-?}, log +$(( $(log_lines) - before ))"
  echo "   $(grep -E '^(finished in|requests:|TLS Protocol|Cipher|Application protocol)' <<<"$result" | paste -sd'|' | sed 's/|/ | /g')"

  before=$(log_lines)
  result=$(run h2load -t 1 -c 1 -m 1 -n "$large_requests" "$url/large.mp4" 2>&1)
  bytes=$(sed -n 's/^traffic: [^(]*(\([0-9]*\)) total.*/\1/p' <<<"$result")
  took=$(awk '/^finished in/ {t = $3; sub(",", "", t); if (t ~ /ms$/) {sub("ms", "", t); t /= 1000} else sub("s", "", t); print t}' <<<"$result")
  cell[h2_large,$name]=$(awk -v b="${bytes:-0}" -v t="${took:-0}" 'BEGIN {if (t > 0) printf "%.0f", b / t / 1e6; else print "?"}')
  failed=$(awk '/^requests:/ {print $10}' <<<"$result")
  note[h2_large,$name]="failed ${failed:-?}, log +$(( $(log_lines) - before ))"
  echo "   $(grep -E '^(finished in|requests:|traffic:)' <<<"$result" | paste -sd'|' | sed 's/|/ | /g')"

  before=$(log_lines)
  result=$(run env OPENSSL_CONF="$client_conf" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" "$url/small.html" 2>&1)
  cell[wrk_small,$name]=$(awk '/Requests\/sec/ {print $2}' <<<"$result")
  errors=$(awk '/Non-2xx/ {print $NF}' <<<"$result")
  socket=$(grep -o 'Socket errors:.*' <<<"$result" || true)
  note[wrk_small,$name]="non-2xx ${errors:-0}${socket:+, $socket}, log +$(( $(log_lines) - before ))"
  echo "   $(grep -E 'requests in|Requests/sec' <<<"$result" | sed 's/^ *//' | paste -sd'|' | sed 's/|/ | /g')"

  cell[log,$name]="$(log_lines) lines"
  note[log,$name]="$(du -h "$log" | cut -f1) of request log"
  stop_server
  echo
done

row() {   # label key
  printf '%-44s' "$1"
  for name in "${servers[@]}"; do printf ' %16s' "${cell[$2,$name]:-?}"; done
  echo
}
echo "== results (one server at a time, ${seconds}s runs, $connections connections)"
printf '%-44s' ""; for name in "${servers[@]}"; do printf ' %16s' "$name"; done; echo
row "1. h2load 1 KiB, -c $connections -m 10: req/s" h2_small
row "2. h2load 100 MiB, -c 1 -m 1 x$large_requests: MB/s" h2_large
row "3. $idle idle h2 connections: KiB/conn (RSS)" idle_rss
row "   the same, KiB/conn (Pss)" idle_pss
row "   resident before they open, MiB" idle_base
row "   still open when measured" idle_alive
row "4. wrk HTTP/1.1 1 KiB, -c $connections: req/s" wrk_small
row "request-log lines, whole run" log
echo
echo "checks (request-log lines written during each scenario; 1 and 4 include warm-up):"
for key in idle h2_small h2_large wrk_small log; do
  for name in "${servers[@]}"; do printf '  %-9s %-7s %s\n' "$key" "$name" "${note[$key,$name]:-?}"; done
done
