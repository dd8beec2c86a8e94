#!/usr/bin/env bash
# Sets up, builds a release binary and runs canopy in DIR (default: the current directory),
# first making a self-signed localhost certificate there when cert.pem or key.pem is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:-.}" && pwd)
"$root/scripts/setup.sh" run
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCANOPY_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target canopy >/dev/null
if [ ! -f "$dir/cert.pem" ] || [ ! -f "$dir/key.pem" ]; then
  echo "run: no cert.pem/key.pem in $dir; making a self-signed certificate for localhost there"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
fi
cd "$dir"
exec "$root/build/release/canopy"
