#!/usr/bin/env bash
# Installs everything the project needs from Debian's packages and the npm registry.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  nlohmann-json3-dev libre2-dev libcurl4-openssl-dev libsodium-dev libb2-dev libssl-dev libutf8proc-dev
  libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth imagemagick xdotool xdg-utils
  libsecret-1-dev gnome-keyring dbus dbus-x11 libsecret-tools
  iproute2 iputils-ping procps netcat-openbsd iperf3 wireguard-tools wireguard-go
  python3 nodejs npm
  chromium fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # npm and nodejs may come from the machine image rather than Debian; keep what works.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    filtered=()
    for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
    missing=("${filtered[@]}")
  fi
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f frontend/package.json ] && { [ ! -d frontend/node_modules ] || [ frontend/package-lock.json -nt frontend/node_modules ]; }; then
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
fi
