#!/usr/bin/env bash
# Installs the Debian packages canopy needs that are missing. "run" for building and running,
# "test" for the whole test suite and the fuzz runs as well.
set -euo pipefail
what=${1:-test}
packages=(g++ cmake ninja-build pkg-config libssl-dev libasio-dev openssl)
if [ "$what" = test ]; then
  packages+=(libgtest-dev python3 python3-pytest python3-h2 python3-hpack python3-hyperframe
             python3-cryptography   # real key shares in the hand-made ClientHellos
             curl nghttp2-client util-linux
             chromium-headless-shell   # a real browser: a page of many files, a listing's links
             qemu-user   # a processor without AES instructions for the suite-order tests
             clang-16 libclang-rt-16-dev)  # libFuzzer builds: fuzz/run.sh, fuzz/run_all.sh
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
