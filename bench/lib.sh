# Shared by the benchmark scripts. The functions use $work (a scratch directory), $site (the
# served directory inside it) and $bin (the canopy binary), set before they are called. Servers
# are started one at a time; $server_pid is the running one.

server_pid=""

# Sets server_cpus and client_cpus, compact taskset lists ("0-6", "7-14"): SERVER_CPUS and
# CLIENT_CPUS when given, else the first half of the CPUs this script may use for the server
# and the rest for the client.
split_cpus() {
  read -r server_cpus client_cpus < <(/usr/bin/python3 - "${SERVER_CPUS:-}" "${CLIENT_CPUS:-}" <<'PY'
import os, sys
mine = sorted(os.sched_getaffinity(0))
def parse(spec):
    out = set()
    for part in spec.split(","):
        first, _, last = part.partition("-")
        out.update(range(int(first), int(last or first) + 1))
    return sorted(out)
def text(cpus):
    runs = []
    for c in cpus:
        if runs and runs[-1][1] == c - 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    return ",".join(f"{a}-{b}" if b > a else f"{a}" for a, b in runs)
server = parse(sys.argv[1]) if sys.argv[1] else mine[:max(1, len(mine) // 2)]
client = parse(sys.argv[2]) if sys.argv[2] else [c for c in mine if c not in server] or mine
print(text(server), text(client))
PY
)
}

# A run of its own: $work made and $site named inside it, both gone with the server when the
# script exits, and the CPUs split. For the scripts that need nothing more at exit.
begin_run() {
  work=$(mktemp -d)
  site="$work/site"
  trap 'stop_server; rm -rf "$work"' EXIT
  split_cpus
}

stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A fresh ECDSA P-256 certificate for localhost and a 1 KiB small.html in $site.
make_site() {
  mkdir -p "$site"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
    -keyout "$site/key.pem" -out "$site/cert.pem" 2>/dev/null
  head -c 1024 /dev/urandom > "$site/small.html"
  chmod 644 "$site"/*.pem "$site"/small.html
}

# Until small.html is served on the port; fails when the server died or never answered.
wait_ready() {   # port
  for _ in $(seq 100); do
    curl -k -s --noproxy '*' --max-time 2 -o /dev/null "https://127.0.0.1:$1/small.html" && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# canopy in $site on the given CPUs, its log in the given file, with a library preloaded when
# one is given; sets server_pid and port (the first free one of 8000-8009, read from the log).
start_canopy() {   # cpus, log[, preload]
  (cd "$site" && LD_PRELOAD=${3:-} exec taskset -c "$1" "$bin" >"$work/canopy.out" 2>"$2") &
  server_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^Serving \.\/ on :\([0-9]*\) .*/\1/p' "$2")
    [ -n "$port" ] && break
    sleep 0.1
  done
  echo "+ (cd $site && taskset -c $1 $bin 2>$2)   # port $port (first free of 8000-8009)"
}
