#!/usr/bin/env bash
# Downloads a 1 GiB sparse file from canopy over TLS (HTTP/1.1, loopback only) while sampling the
# server's resident set every 0.2 s. A file reply is copied as it is sent, so the peak should stay
# close to the idle figure whatever the file's size. Prints figures; asserts nothing.
#   bench/large_file_memory.sh            (CANOPY_BIN overrides the binary, default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${CANOPY_BIN:-$root/build/release/canopy}
case $bin in /*) ;; *) bin=$root/$bin ;; esac
if [ ! -x "$bin" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" --target canopy >/dev/null
  bin=$root/build/release/canopy
fi

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

site="$work/site"
mkdir "$site"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$site/key.pem" -out "$site/cert.pem" 2>/dev/null
truncate -s 1G "$site/large.bin"
size=$(stat -c %s "$site/large.bin")

(cd "$site" && exec "$bin" >"$work/out" 2>"$work/err") &
pid=$!

# The port is in the serving line; the listener opens just after it, so probe until it answers.
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^Serving \.\/ on :\([0-9]*\) .*/\1/p' "$work/err")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "canopy did not report a port" >&2; cat "$work/err" >&2; exit 1; }
url="https://127.0.0.1:$port"
for _ in $(seq 50); do
  curl -k --http1.1 -s --noproxy '*' --max-time 2 -o /dev/null "$url/cert.pem" && break
  sleep 0.1
done

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$pid/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

before=$(rss)
hwm_before=$(hwm)

curl -k --http1.1 -sS --noproxy '*' --max-time 600 -o /dev/null \
  -w '%{http_code} %{size_download} %{time_total} %{speed_download}\n' "$url/large.bin" >"$work/curl" &
curl_pid=$!
peak=$before
samples=0
while kill -0 "$curl_pid" 2>/dev/null; do
  now=$(rss)
  samples=$((samples + 1))
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.2
done
wait "$curl_pid"
sleep 0.5
after=$(rss)
hwm_after=$(hwm)

read -r code got seconds speed <"$work/curl"
echo "canopy: $bin (pid $pid, port $port)"
echo "file:   $size bytes, sparse"
echo "reply:  status $code, $got bytes received"
echo "time:   $seconds s, $(awk -v s="$speed" 'BEGIN {printf "%.1f MiB/s", s / 1048576}')"
echo "VmRSS before: $before kB ($(mib "$before"))"
echo "VmRSS peak:   $peak kB ($(mib "$peak")) over $samples samples"
echo "VmRSS after:  $after kB ($(mib "$after"))"
echo "VmHWM before/after: $hwm_before kB / $hwm_after kB (the kernel's own high-water mark)"
