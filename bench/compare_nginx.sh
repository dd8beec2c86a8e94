#!/usr/bin/env bash
# Serves one directory with canopy and with nginx (both TLS, HTTP/1.1, same certificate, loopback
# only) and loads each with wrk in the same run. Prints requests per second and transfer rates;
# asserts nothing.
#   bench/compare_nginx.sh [seconds] [connections]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
connections=${2:-64}
threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" --target canopy >/dev/null

work=$(mktemp -d)
chmod 755 "$work"   # nginx's workers run as another user
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
site="$work/site"
mkdir -p "$site" "$work/nginx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
  -keyout "$site/key.pem" -out "$site/cert.pem" 2>/dev/null
head -c 1024 /dev/urandom > "$site/small.bin"
chmod 644 "$site"/*.pem
head -c $((1024 * 1024)) /dev/urandom > "$site/large.bin"

(cd "$site" && exec "$root/build/release/canopy" >"$work/canopy.out" 2>"$work/canopy.err") &
pids+=($!)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:9443 ssl;
    ssl_certificate $site/cert.pem;
    ssl_certificate_key $site/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $site;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
sleep 1
port=$(grep -o 'on :[0-9]*' "$work/canopy.err" | head -1 | cut -d: -f2)

echo "wrk, ${seconds}s, $connections connections, $threads threads, TLS 1.3, HTTP/1.1 keep-alive"
for file in small.bin large.bin; do
  for target in "canopy https://127.0.0.1:$port" "nginx https://127.0.0.1:9443"; do
    set -- $target
    result=$(wrk -t "$threads" -c "$connections" -d "${seconds}s" "$2/$file" 2>&1)
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$result")
    rate=$(awk '/Transfer\/sec/ {print $2}' <<<"$result")
    errors=$(awk '/Non-2xx/ {print $NF}' <<<"$result")
    printf '%-7s %-10s %12s req/s %12s/s  non-2xx: %s\n' "$1" "$file" "$rps" "$rate" "${errors:-0}"
  done
done
