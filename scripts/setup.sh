#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Velmorix needs.
# Idempotent: when everything is present it returns after one dpkg query.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build ccache pkg-config git clang clang-format libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libsodium-dev libssl-dev nlohmann-json3-dev libcurl4-openssl-dev libasio-dev libcpp-httplib-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libsecret-1-dev libicu-dev libbrotli-dev
  libarchive-dev
  # test-time services and tools
  gnome-keyring dbus xvfb xauth minisign imagemagick xdotool chromium openbox
)

# Node.js may come from elsewhere (with its own npm); only ask Debian for it when it is absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
