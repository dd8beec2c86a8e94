#!/usr/bin/env bash
# TLS handshake cost per server core: canopy, nginx and h2o, one at a time, each pinned to one
# CPU ($SERVER_CPU, default 0) and loaded from the other CPUs by bench/handshake_client.cpp
# until that CPU is busy. Four runs per server: TLS 1.3 and TLS 1.2, full handshakes (ECDSA
# P-256 certificate, X25519) and resumed ones (session tickets). Each connection does one
# handshake and closes; no request is sent. The client reads the server's CPU time from /proc
# over the counted window, so the figures are handshakes per server CPU-second (the cost of one
# handshake) and per wall second (with the server's CPU share, which should be ~100%).
# Prints every command it runs and a table; asserts nothing. Loopback only.
#   bench/handshake.sh [seconds per run, default 6]
# CANOPY_BIN overrides the canopy binary (default: a release build in build/bench-release);
# CLIENT_PROCESSES x CLIENT_THREADS the client's connections in flight (default: one process
# per other CPU, 2 threads each); HANDSHAKE_GROUPS the groups the client offers (X25519:P-256).
# canopy runs its usual one worker per core of the machine on its one CPU; nginx and h2o run
# one worker, their usual setting for one core. About a minute and a half.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-6}
cores=$(nproc)
pin_cpu=${SERVER_CPU:-0}
client_cpus=$(seq 0 $((cores - 1)) | grep -vx "$pin_cpu" | paste -sd, -)
client_processes=${CLIENT_PROCESSES:-$(( cores > 1 ? cores - 1 : 1 ))}
client_threads=${CLIENT_THREADS:-2}

need=()
command -v nginx >/dev/null || need+=(nginx)
command -v h2o >/dev/null || need+=(h2o)
command -v g++ >/dev/null || need+=(g++)
command -v curl >/dev/null || need+=(curl)
dpkg-query -W -f='${Status}' libssl-dev 2>/dev/null | grep -q "install ok installed" || need+=(libssl-dev)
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

work=$(mktemp -d)
chmod 755 "$work"   # nginx's and h2o's workers drop to another user
server_pid=""
site="$work/site"
source "$root/bench/lib.sh"
cleanup() { stop_server; rm -rf "$work"; }
trap cleanup EXIT

exec 3>&1
run() { echo "+ $*" >&3; "$@"; }

client=$work/handshake_client
run g++ -std=c++23 -O2 -pthread "$root/bench/handshake_client.cpp" -o "$client" -lssl -lcrypto

mkdir -p "$work/nginx/tmp" "$work/h2o"
make_site

# Like conf/nginx.conf and conf/h2o.conf (compare.sh), with TLS 1.2 allowed, one worker and
# session tickets named: nginx's tickets with no server-side cache (its defaults), h2o's tickets
# alone (its default would also fill a session cache on every full handshake).
write_nginx_conf() {   # port
  cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {
  worker_connections 16384;
}
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$1 ssl http2;
    ssl_certificate $site/cert.pem;
    ssl_certificate_key $site/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets on;
    ssl_session_cache none;
    root $site;
  }
}
EOF
}
write_h2o_conf() {   # port
  cat > "$work/h2o/h2o.conf" <<EOF
num-threads: 1
max-connections: 65536
error-log: $work/h2o/error.log
access-log: $work/h2o/access.log
ssl-session-resumption:
  mode: ticket
listen:
  host: 127.0.0.1
  port: $1
  ssl:
    certificate-file: $site/cert.pem
    key-file: $site/key.pem
    minimum-version: TLSv1.2
    ocsp-update-interval: 0
hosts:
  default:
    paths:
      /:
        file.dir: $site
EOF
}


start_server() {   # name; sets server_pid, port
  case $1 in
    canopy)
      start_canopy "$pin_cpu" "$work/canopy.log"
      ;;
    nginx)
      port=$(free_port)
      write_nginx_conf "$port"
      echo "+ taskset -c $pin_cpu nginx -e $work/nginx/error.log -c $work/nginx/nginx.conf -g 'daemon off;'"
      taskset -c "$pin_cpu" nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
      server_pid=$!
      ;;
    h2o)
      port=$(free_port)
      write_h2o_conf "$port"
      echo "+ taskset -c $pin_cpu h2o -c $work/h2o/h2o.conf"
      taskset -c "$pin_cpu" h2o -c "$work/h2o/h2o.conf" >"$work/h2o/out" 2>&1 &
      server_pid=$!
      ;;
  esac
  if ! wait_ready "$port"; then
    echo "$1 did not start" >&2
    cat "$work"/canopy.log "$work"/nginx/error.log "$work"/h2o/out 2>/dev/null >&2 || true
    exit 1
  fi
}

describe_server() {   # processes and threads under server_pid, and their CPUs
  local p threads=0 procs=0 cpus=""
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = "$server_pid" ] || [ "$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null)" = "$server_pid" ] || continue
    procs=$((procs + 1))
    threads=$((threads + $(ls "/proc/$p/task" 2>/dev/null | wc -l)))
    cpus="$cpus $(taskset -cp "$p" 2>/dev/null | awk '{print $NF}')"
  done
  echo "   $procs processes, $threads threads, allowed CPUs:$cpus"
}

# Resumption checked apart from the load client: a ticket saved by one s_client, offered by two.
sclient_resumption() {   # tls flag
  local sess=$work/session.pem out=""
  rm -f "$sess"
  sleep 0.3 | openssl s_client -connect "127.0.0.1:$port" -servername localhost "$1" -sess_out "$sess" >/dev/null 2>&1 || true
  for _ in 1 2; do
    if [ -s "$sess" ]; then
      out="$out $(sleep 0.1 | openssl s_client -connect "127.0.0.1:$port" -servername localhost "$1" -sess_in "$sess" 2>/dev/null \
                   | awk '/^(New|Reused), / {print $1}' | tr -d ,)"
    else
      out=" no session saved"
    fi
  done
  echo "   + openssl s_client $1 -sess_out, then -sess_in twice:$out"
}

declare -A cell
servers=(canopy nginx h2o)
runs=("1.3 full" "1.3 resume" "1.2 full" "1.2 resume")

echo "cores: $cores; server on CPU $pin_cpu; client on CPUs $client_cpus, $client_processes processes x $client_threads threads"
echo "canopy: $bin ($(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet 2>/dev/null || echo ', uncommitted changes'))"
echo "nginx:  $(nginx -v 2>&1 | sed 's/^nginx version: //')"
echo "h2o:    $(h2o --version | head -1 | sed 's/^h2o version //')"
echo "$(openssl version); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "one-CPU crypto bound, OpenSSL on CPU $pin_cpu:"
run taskset -c "$pin_cpu" openssl speed -seconds 1 ecdsap256 ecdhx25519 2>/dev/null | grep -E '^ *(256|253) bits' | sed 's/^/   /'
echo

for name in "${servers[@]}"; do
  echo "== $name"
  start_server "$name"
  describe_server
  sclient_resumption -tls1_3
  sclient_resumption -tls1_2
  for r in "${runs[@]}"; do
    set -- $r
    out=$(run taskset -c "$client_cpus" "$client" 127.0.0.1 "$port" "$1" "$2" "$seconds" \
            "$client_processes" "$client_threads" "$server_pid" 2>&1) || true
    sed 's/^/   /' <<<"$out"
    handshakes=0 reused=0 failed=0 wall=0 server_cpu=0 client_cpu=0
    eval "$(grep '^handshakes=' <<<"$out" || true)"
    key="$1 $2,$name"
    cell[cpu,$key]=$(awk -v h="$handshakes" -v c="$server_cpu" 'BEGIN {if (c > 0) printf "%.0f", h / c; else print "?"}')
    cell[wall,$key]=$(awk -v h="$handshakes" -v w="$wall" 'BEGIN {if (w > 0) printf "%.0f", h / w; else print "?"}')
    cell[busy,$key]=$(awk -v c="$server_cpu" -v w="$wall" 'BEGIN {if (w > 0) printf "%.0f%%", 100 * c / w; else print "?"}')
    cell[reused,$key]=$(awk -v h="$handshakes" -v r="$reused" -v f="$failed" 'BEGIN {
      if (h > 0) printf "%.0f%%", 100 * r / h; else printf "-"; if (f > 0) printf " (%d failed)", f}')
  done
  stop_server
  echo
done

row() {   # label key run
  printf '%-34s' "$1"
  for name in "${servers[@]}"; do printf ' %14s' "${cell[$2,$3,$name]:-?}"; done
  echo
}
ratio_row() {   # label version
  printf '%-34s' "$1"
  for name in "${servers[@]}"; do
    printf ' %14s' "$(awk -v a="${cell[cpu,$2 resume,$name]:-0}" -v b="${cell[cpu,$2 full,$name]:-0}" \
                        'BEGIN {if (a > 0 && b > 0) printf "%.2fx", a / b; else print "?"}')"
  done
  echo
}
echo "== results: handshakes per second, server pinned to CPU $pin_cpu, ${seconds}s per run"
echo "   (client offers X25519 and, when resuming, psk_dhe_ke: a resumed TLS 1.3 handshake still does ECDHE)"
printf '%-34s' ""; for name in "${servers[@]}"; do printf ' %14s' "$name"; done; echo
for v in 1.3 1.2; do
  row "TLS $v full: per server CPU-s" cpu "$v full"
  row "   per wall second" wall "$v full"
  row "   server CPU busy" busy "$v full"
  row "TLS $v resumed: per server CPU-s" cpu "$v resume"
  row "   per wall second" wall "$v resume"
  row "   server CPU busy" busy "$v resume"
  row "   handshakes that resumed" reused "$v resume"
  ratio_row "TLS $v resumed / full (CPU-s)" "$v"
done
