#!/usr/bin/env bash
# Serves one temporary directory with canopy, nginx and h2o (TLS 1.3, one ECDSA P-256
# certificate, access logging on, loopback only) and loads them one at a time with the same
# clients. The servers run on SERVER_CPUS with one worker per CPU there (canopy counts the CPUs
# it may run on; nginx and h2o are told the same number), the clients on the other CPUs.
#   HTTP/2 (h2load)
#   1. 1 KiB file, [connections] x 10 streams for [seconds]
#   2. 100 MiB file, one connection, one stream, 10 requests
#   3. [idle] connections held open after one request each: resident memory per connection
#   HTTP/1.1 (wrk and h2load --h1)
#   4. 1 KiB file, keep-alive, [connections] for [seconds]
#   5. 100 MiB file, 4 connections
#   6. 1 KiB file with "Connection: close": one new TLS connection per request
#   7. [idle] connections held open after one request each: resident memory per connection
# Prints every command it runs and a table with requests/s, MB/s (10^6 bytes of HTTP received
# by the client) and canopy's figure over each peer's; asserts nothing.
#   bench/compare.sh [seconds] [connections] [idle]
# CANOPY_BIN overrides the canopy binary (default: a release build in build/bench-release);
# SERVER_CPUS and CLIENT_CPUS the CPU lists (taskset -c syntax; default: the first half of the
# CPUs this script may use for the servers, the rest for the clients); CLIENT_THREADS the
# threads of h2load and wrk (default: one per client CPU); CLOSE_REQUESTS the requests of
# h2load's Connection: close run (default 30000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
connections=${2:-64}
idle=${3:-5000}
closes=${CLOSE_REQUESTS:-30000}
large_requests=10     # per connection
large_connections=4   # HTTP/1.1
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

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
split_cpus
workers=$(taskset -c "$server_cpus" nproc)   # what canopy's sched_getaffinity will count
client_cores=$(taskset -c "$client_cpus" nproc)
client_threads=${CLIENT_THREADS:-$client_cores}
(( client_threads > connections )) && client_threads=$connections
large_threads=$(( client_threads < large_connections ? client_threads : large_connections ))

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
server_pid="" probe_pid=""
site="$work/site"
cleanup() {
  [ -z "$probe_pid" ] || kill "$probe_pid" 2>/dev/null || true
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/nginx/tmp" "$work/h2o"
make_site
head -c $((100 * 1024 * 1024)) /dev/urandom > "$site/large.mp4"
chmod 644 "$site"/large.mp4
render() {   # template, port -> config in $work
  sed -e "s|@WORK@|$work|g; s|@SITE@|$site|g; s|@PORT@|$2|g; s|@THREADS@|$workers|g" \
    "$root/bench/conf/$1" > "$work/${1%.conf}/$1"
}

# Opens N TLS 1.3 connections (h2: preface, both SETTINGS acknowledged; http/1.1: keep-alive),
# each answering one GET, holds them idle and reads the server's memory before and while they
# are held; then counts the ones the server has not closed.
cat > "$work/idle.py" <<'PY'
import asyncio, os, resource, ssl, sys, time
import h2.config, h2.connection, h2.events

host, port, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
root_pid, protocol = int(sys.argv[5]), sys.argv[6]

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

async def h2_request(reader, writer):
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

async def h1_request(reader, writer):
    writer.write(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    head = (await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)).decode("latin-1")
    lines = head.split("\r\n")
    if lines[0].split()[1] != "200":
        raise RuntimeError(lines[0])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip().lower()
    if "close" in fields.get("connection", ""):
        raise RuntimeError("Connection: close")
    await asyncio.wait_for(reader.readexactly(int(fields["content-length"])), 30)

async def open_one(ctx, gate, held, failures):
    async with gate:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(host, port, ssl=ctx, server_hostname="localhost"), 30)
            tls = writer.get_extra_info("ssl_object")
            if tls.selected_alpn_protocol() != protocol or tls.version() != "TLSv1.3":
                raise RuntimeError(f"{tls.version()} {tls.selected_alpn_protocol()}")
            await (h2_request if protocol == "h2" else h1_request)(reader, writer)
            await writer.drain()
            held.append((reader, writer))
        except Exception as e:  # counted and shown, the rest go on
            failures.append(repr(e))

async def still_open(reader):   # end of stream within 50 ms means the server closed it
    try:
        while await asyncio.wait_for(reader.read(65536), 0.05):
            pass
        return False
    except asyncio.TimeoutError:
        return True
    except OSError:
        return False

async def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.set_alpn_protocols([protocol])
    await asyncio.sleep(1)
    before = memory()
    held, failures = [], []
    gate = asyncio.Semaphore(64)   # handshakes in flight at once
    start = time.monotonic()
    await asyncio.gather(*(open_one(ctx, gate, held, failures) for _ in range(count)))
    opened = time.monotonic() - start
    await asyncio.sleep(3)   # lets the server finish whatever follows the last request
    during = memory()
    alive = sum(await asyncio.gather(*(still_open(r) for r, _ in held)))
    print(f"before_rss={before[0]} before_pss={before[1]} during_rss={during[0]} "
          f"during_pss={during[1]} processes={during[2]} opened={len(held)} alive={alive} "
          f"failed={len(failures)} open_seconds={opened:.1f}")
    if failures:
        print("first failure:", failures[0], file=sys.stderr)
    for _, w in held:
        w.close()

asyncio.run(main())
PY

# Relays 127.0.0.1:listen to 127.0.0.1:target and reads the two hellos of each connection: a
# pre_shared_key extension in the ClientHello is a resumption offered, in the ServerHello one
# accepted. Prints its counts on SIGTERM.
cat > "$work/tls_probe.py" <<'PY'
import asyncio, signal, sys

listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
stats = {"connections": 0, "offered": 0, "resumed": 0, "unparsed": 0}

def has_psk(record):   # one handshake record holding a ClientHello (1) or a ServerHello (2)
    if len(record) < 9 or record[0] != 22 or record[5] not in (1, 2):
        return None
    body = record[5:]
    p = 4 + 2 + 32
    p += 1 + body[p]                                   # legacy session id
    if body[0] == 1:
        p += 2 + int.from_bytes(body[p:p + 2], "big")  # cipher suites
        p += 1 + body[p]                               # compression methods
    else:
        p += 3                                         # cipher suite, compression method
    end = p + 2 + int.from_bytes(body[p:p + 2], "big")
    p += 2
    while p + 4 <= end:
        if int.from_bytes(body[p:p + 2], "big") == 41:
            return True
        p += 4 + int.from_bytes(body[p + 2:p + 4], "big")
    return False

async def first_record(reader, writer):
    data = b""
    while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
        chunk = await reader.read(65536)
        if not chunk:
            break
        data += chunk
    writer.write(data)
    return data

async def pump(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except OSError:
        pass
    finally:
        writer.close()

async def relay(client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    stats["connections"] += 1
    try:
        offered = has_psk(await first_record(client_reader, server_writer))
        accepted = has_psk(await first_record(server_reader, client_writer))
        stats["offered"] += bool(offered)
        stats["resumed"] += bool(accepted)
        stats["unparsed"] += offered is None or accepted is None
    except (IndexError, OSError):
        stats["unparsed"] += 1
    await asyncio.gather(pump(client_reader, server_writer), pump(server_reader, client_writer))

async def main():
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    server = await asyncio.start_server(relay, "127.0.0.1", listen_port)
    print("ready", flush=True)
    await stop.wait()
    server.close()
    print(" ".join(f"{k}={v}" for k, v in stats.items()), flush=True)

asyncio.run(main())
PY


declare -A cell
declare -A note
declare -A total_lines
declare -A total_bytes
servers=(canopy nginx h2o)

start_server() {   # name; sets server_pid, port, log (a fresh one per start)
  current=$1
  case $1 in
    canopy)
      log=$work/canopy.log
      start_canopy "$server_cpus" "$log"
      ;;
    nginx)
      port=$(free_port)
      render nginx.conf "$port"
      log=$work/nginx/access.log
      rm -f "$log"
      echo "+ taskset -c $server_cpus nginx -e $work/nginx/error.log -c $work/nginx/nginx.conf -g 'daemon off;'"
      taskset -c "$server_cpus" nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
      server_pid=$!
      ;;
    h2o)
      port=$(free_port)
      render h2o.conf "$port"
      log=$work/h2o/access.log
      rm -f "$log"
      echo "+ taskset -c $server_cpus h2o -c $work/h2o/h2o.conf"
      taskset -c "$server_cpus" h2o -c "$work/h2o/h2o.conf" >"$work/h2o/out" 2>&1 &
      server_pid=$!
      ;;
  esac
  if ! wait_ready "$port"; then
    echo "$1 did not start" >&2
    cat "$work"/canopy.log "$work"/nginx/error.log "$work"/h2o/out 2>/dev/null >&2 || true
    exit 1
  fi
  url="https://127.0.0.1:$port"
}

log_lines() {   # lines in the current server's request log (canopy's stderr holds a few others)
  if [ "$log" = "$work/canopy.log" ]; then grep -c 'Serving file: ' "$log" || true
  else wc -l < "$log"; fi
}

restart_server() {   # name: stops the current server, adding up its log, and starts a fresh one
  if [ -n "$server_pid" ]; then
    stop_server
    total_lines[$current]=$(( ${total_lines[$current]:-0} + $(log_lines) ))
    total_bytes[$current]=$(( ${total_bytes[$current]:-0} + $(stat -c %s "$log") ))
  fi
  [ -z "$1" ] || start_server "$1"
}

passive_opens() {   # TCP connections accepted in this network namespace so far
  awk '$1 == "Tcp:" { if (!n) { for (i = 2; i <= NF; i++) if ($i == "PassiveOpens") n = i } else print $n }' /proc/net/snmp
}
mark() { before_lines=$(log_lines); before_opens=$(passive_opens); }
since_mark() {   # sets new_lines, new_opens and since ("log +L, connections +C")
  new_lines=$(( $(log_lines) - before_lines ))
  new_opens=$(( $(passive_opens) - before_opens ))
  since="log +$new_lines, connections +$new_opens"
}

exec 3>&1   # the terminal, for the commands echoed from inside captured output
client() {
  local shown=() arg
  for arg in "$@"; do if [[ $arg == *' '* ]]; then shown+=("'$arg'"); else shown+=("$arg"); fi; done
  echo "+ taskset -c $client_cpus ${shown[*]}" >&3
  taskset -c "$client_cpus" "$@"
}

h2load_figures() {   # key, h2load output [parts]: req/s and MB/s into cell, the checks into note
  # "parts": bytes from the headers and data counts, as h2load's total stays 0 or short when it
  # reconnects; these two count the warm-up too, so the -D runs use the total.
  local out=$2 rps finished bytes failed
  since_mark
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  finished=$(awk '/^requests:/ {print $6}' <<<"$out")
  failed=$(awk '/^requests:/ {print $10 + $12 + $14}' <<<"$out")
  if [ "${3:-}" = parts ]; then
    bytes=$(sed -n 's/^traffic: .*(\([0-9]*\)) headers.*(\([0-9]*\)) data.*/\1 \2/p' <<<"$out" | awk '{print $1 + $2}')
  else
    bytes=$(sed -n 's/^traffic: [^(]*(\([0-9]*\)) total.*/\1/p' <<<"$out")
  fi
  cell[$1_rps,$current]=${rps:-?}
  cell[$1_mbs,$current]=$(awk -v b="${bytes:-0}" -v r="${rps:-0}" -v n="${finished:-0}" \
    'BEGIN {if (n > 0 && r > 0) printf "%.1f", b * r / n / 1e6; else print "?"}')
  note[$1,$current]="failed ${failed:-?}, $since"
  echo "   $(grep -E '^(finished in|requests:|traffic:|TLS Protocol|Cipher|Application protocol)' <<<"$out" | paste -sd'|' | sed 's/|/ | /g')"
}

wrk_figures() {   # key, wrk output
  local out=$2 errors socket
  since_mark
  cell[$1_rps,$current]=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  # wrk's units are binary: 2.13GB is 2.13 x 2^30 bytes
  cell[$1_mbs,$current]=$(awk '/^Transfer\/sec/ {v = $2; u = v; sub(/[0-9.]+/, "", u); v += 0;
      f = u == "KB" ? 2^10 : u == "MB" ? 2^20 : u == "GB" ? 2^30 : u == "TB" ? 2^40 : 1;
      printf "%.1f", v * f / 1e6}' <<<"$out")
  errors=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  socket=$(grep -o 'Socket errors:.*' <<<"$out" || true)
  note[$1,$current]="non-2xx ${errors:-0}${socket:+, $socket}, $since"
  echo "   $(grep -E 'requests in|Requests/sec|Transfer/sec' <<<"$out" | sed 's/^ *//' | paste -sd'|' | sed 's/|/ | /g')"
}

per_connection() {   # key: requests per accepted connection during the last scenario
  cell[$1_per_conn,$current]=$(awk -v l="$new_lines" -v c="$new_opens" 'BEGIN {if (c > 0) printf "%.3f", l / c; else print "?"}')
}

idle_set() {   # key, ALPN protocol
  local out before_rss=0 before_pss=0 during_rss=0 during_pss=0 opened=0 alive=0
  mark
  out=$(client "$py" "$work/idle.py" 127.0.0.1 "$port" "$idle" /small.html "$server_pid" "$2") || true
  echo "   $out"
  eval "$(grep '^before_rss=' <<<"$out" || true)"
  if (( opened > 0 )); then
    cell[$1_rss,$current]=$(awk -v a="$before_rss" -v b="$during_rss" -v n="$opened" 'BEGIN {printf "%.1f", (b - a) / n}')
    cell[$1_pss,$current]=$(awk -v a="$before_pss" -v b="$during_pss" -v n="$opened" 'BEGIN {printf "%.1f", (b - a) / n}')
  fi
  cell[$1_base,$current]=$(awk -v k="$before_rss" 'BEGIN {printf "%.1f", k / 1024}')
  cell[$1_alive,$current]="$alive/$idle"
  since_mark
  note[$1,$current]=$since
}

resumption() {   # key, client command...: the client's handshakes through tls_probe.py
  local key=$1 probe_port out
  shift
  probe_port=$(free_port)
  taskset -c "$client_cpus" "$py" "$work/tls_probe.py" "$probe_port" "$port" >"$work/probe.out" 2>/dev/null &
  probe_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/probe.out" && break; sleep 0.05; done
  client "${@//@URL@/https://127.0.0.1:$probe_port}" >/dev/null 2>&1 || true
  kill "$probe_pid"
  wait "$probe_pid" 2>/dev/null || true
  probe_pid=""
  out=$(tail -1 "$work/probe.out")
  echo "   $out"
  cell[$key,$current]=$(sed -n 's/.*connections=\([0-9]*\).*resumed=\([0-9]*\).*/\2\/\1/p' <<<"$out")
  note[$key,$current]=$out
}

echo "server CPUs: $server_cpus ($workers workers per server); client CPUs: $client_cpus ($client_threads client threads)"
echo "canopy: $bin ($(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet 2>/dev/null || echo ', uncommitted changes'))"
echo "nginx:  $(nginx -v 2>&1 | sed 's/^nginx version: //')"
echo "h2o:    $(h2o --version | head -1 | sed 's/^h2o version //')"
echo "h2load: $(h2load --version | head -1); wrk: $(wrk -v 2>&1 | head -1 | awk '{print $2}'); $(openssl version | cut -d' ' -f1-2)"
echo "files:  small.html 1024 bytes, large.mp4 $((100 * 1024 * 1024)) bytes, random"
echo

wrk_env=(env OPENSSL_CONF="$client_conf")   # same cipher as h2load (see the file)
for name in "${servers[@]}"; do
  echo "== $name"
  # Each idle set goes to a fresh server, so its baseline is not what earlier load left.
  start_server "$name"
  for alpn in h2 http/1.1; do
    tls=$(OPENSSL_CONF=$client_conf openssl s_client -connect "127.0.0.1:$port" -alpn "$alpn" -servername localhost </dev/null 2>/dev/null \
            | awk -F': ' '/^ALPN protocol/ {a=$2} /^New, / {v=$0} END {print v ", ALPN " a}')
    echo "   $tls"
  done
  idle_set idle_h2 h2
  restart_server "$name"
  idle_set idle_h1 http/1.1
  restart_server "$name"

  mark
  h2load_figures h2_small "$(client h2load -t "$client_threads" -c "$connections" -m 10 -D "$seconds" --warm-up-time 1 "$url/small.html" 2>&1)"
  mark
  h2load_figures h2_large "$(client h2load -t 1 -c 1 -m 1 -n "$large_requests" "$url/large.mp4" 2>&1)"

  mark
  wrk_figures wrk_small "$(client "${wrk_env[@]}" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" "$url/small.html" 2>&1)"
  mark
  h2load_figures h1_small "$(client h2load --h1 -t "$client_threads" -c "$connections" -D "$seconds" --warm-up-time 1 "$url/small.html" 2>&1)"
  mark
  wrk_figures wrk_large "$(client "${wrk_env[@]}" wrk -t "$large_threads" -c "$large_connections" -d "${seconds}s" "$url/large.mp4" 2>&1)"
  mark
  h2load_figures h1_large "$(client h2load --h1 -t "$large_threads" -c "$large_connections" -n $(( large_connections * large_requests )) "$url/large.mp4" 2>&1)"

  # One request per connection: the server closes each after its reply and the client opens the
  # next; the accepted connections counted by the kernel against the request-log lines show it.
  resumption wrk_resumed "${wrk_env[@]}" wrk -t 1 -c 2 -d 1s -H 'Connection: close' @URL@/small.html
  resumption h1_resumed h2load --h1 -t 1 -c 2 -n 200 -H 'Connection: close' @URL@/small.html
  mark
  wrk_figures wrk_close "$(client "${wrk_env[@]}" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" -H 'Connection: close' "$url/small.html" 2>&1)"
  per_connection wrk_close
  mark
  # h2load's -D does not end once it reconnects, hence -n.
  h2load_figures h1_close "$(client h2load --h1 -t "$client_threads" -c "$connections" -n "$closes" -H 'Connection: close' "$url/small.html" 2>&1)" parts
  per_connection h1_close

  restart_server ""
  cell[log,$current]="${total_lines[$current]}"
  cell[log_mb,$current]=$(awk -v b="${total_bytes[$current]}" 'BEGIN {printf "%.1f", b / 1e6}')
  echo
done

ratio() {   # a b: a / b when both are numbers
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b + 0 > 0) printf "%.2f", a / b; else print "-" }'
}
row() {   # scenario, figure, key [-]: "-" leaves out the ratios
  printf '%-40s %14s' "$1" "$2"
  for name in "${servers[@]}"; do printf ' %10s' "${cell[$3,$name]:-?}"; done
  if [ "${4:-}" = - ]; then printf ' %12s %10s' - -
  else printf ' %12s %10s' "$(ratio "${cell[$3,canopy]:-}" "${cell[$3,nginx]:-}")" "$(ratio "${cell[$3,canopy]:-}" "${cell[$3,h2o]:-}")"; fi
  echo
}
echo "== results (one server at a time on CPUs $server_cpus, $workers workers each; clients on CPUs $client_cpus)"
printf '%-40s %14s' "" ""; printf ' %10s' "${servers[@]}"; printf ' %12s %10s\n' canopy/nginx canopy/h2o
echo "HTTP/2, h2load"
row "1. 1 KiB, -c $connections -m 10, ${seconds}s" req/s h2_small_rps
row "" MB/s h2_small_mbs
row "2. 100 MiB, -c 1 -m 1, $large_requests requests" MB/s h2_large_mbs
row "" req/s h2_large_rps
row "3. $idle idle connections" "KiB/conn RSS" idle_h2_rss
row "" "KiB/conn Pss" idle_h2_pss
row "   resident before they open" MiB idle_h2_base
row "   still open when measured" "" idle_h2_alive -
echo "HTTP/1.1"
row "4. 1 KiB, keep-alive, -c $connections, wrk ${seconds}s" req/s wrk_small_rps
row "" MB/s wrk_small_mbs
row "   h2load --h1 ${seconds}s" req/s h1_small_rps
row "" MB/s h1_small_mbs
row "5. 100 MiB, -c $large_connections, wrk ${seconds}s" MB/s wrk_large_mbs
row "" req/s wrk_large_rps
row "   h2load --h1, $large_requests requests each" MB/s h1_large_mbs
row "" req/s h1_large_rps
echo "6. 1 KiB, Connection: close, -c $connections"
row "   wrk ${seconds}s" "req/s = conn/s" wrk_close_rps
row "" MB/s wrk_close_mbs
row "   requests per accepted connection" "" wrk_close_per_conn -
row "   resumed handshakes (probe run)" "" wrk_resumed -
row "   h2load --h1 -n $closes" "req/s = conn/s" h1_close_rps
row "" MB/s h1_close_mbs
row "   requests per accepted connection" "" h1_close_per_conn -
row "   resumed handshakes (probe run)" "" h1_resumed -
row "7. $idle idle connections" "KiB/conn RSS" idle_h1_rss
row "" "KiB/conn Pss" idle_h1_pss
row "   resident before they open" MiB idle_h1_base
row "   still open when measured" "" idle_h1_alive -
row "request log, whole run" lines log -
row "" MB log_mb
echo
echo "canopy/peer: canopy's figure over the peer's; above 1 is more req/s or MB/s, or more memory."
echo "MB/s: 10^6 bytes of HTTP (head and body, after TLS) received by the client per second."
echo "6 counts one TLS 1.3 handshake per request; the probe runs (-c 2 through a relay that reads"
echo "the hellos) show the clients offer the session tickets of earlier connections, so most of"
echo "these handshakes are resumptions (PSK with a new key exchange, no certificate)."
echo
echo "checks: request-log lines and TCP connections accepted (PassiveOpens of this network"
echo "namespace, so any other local traffic adds to it) during each scenario; the h2load -D runs"
echo "include the warm-up second:"
for key in idle_h2 h2_small h2_large idle_h1 wrk_small h1_small wrk_large h1_large wrk_resumed wrk_close h1_resumed h1_close; do
  for name in "${servers[@]}"; do printf '  %-11s %-7s %s\n' "$key" "$name" "${note[$key,$name]:-?}"; done
done
