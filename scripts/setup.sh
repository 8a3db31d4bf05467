#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Velmorix needs.
# Idempotent: when everything is present it returns after one dpkg query and a look at node.
# Usage: scripts/setup.sh [windows | windows-libraries]   (windows adds the Windows build and its
# suite; windows-libraries installs only what scripts/windows-deps.sh needs)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain and test frameworks (llvm for its llvm-symbolizer, which names the frames of the
  # sanitizers' reports: the leak suppressions match a function's name)
  build-essential cmake ninja-build ccache pkg-config git clang clang-format libclang-rt-14-dev lld
  llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libsodium-dev libssl-dev nlohmann-json3-dev libcurl4-openssl-dev libasio-dev libcpp-httplib-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libsecret-1-dev libicu-dev libbrotli-dev
  libarchive-dev
  # test-time services and tools
  gnome-keyring dbus xvfb xauth minisign imagemagick xdotool chromium openbox
)
# What scripts/windows-deps.sh needs to cross-build the Windows build's libraries from Debian's
# sources: the cross compiler, the source packages' build tools, ICU's data tools and the
# header-only libraries it copies. `scripts/setup.sh windows-libraries` installs these alone (the
# test command does so first, so that the libraries build while the rest installs).
windows_library_packages=(
  build-essential cmake ninja-build pkg-config g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  mingw-w64-tools autoconf automake libtool icu-devtools python3 xz-utils libasio-dev
  nlohmann-json3-dev
)
# The Windows cross build, its libraries' builds from source, and Wine for its tests: only for
# the Windows build and its suite (`scripts/setup.sh windows`, which the test command and
# `scripts/build.sh windows` run).
group=${1:-}
if [ "$group" = windows-libraries ]; then
  packages=("${windows_library_packages[@]}")
elif [ "${VELMOR_TEST_WINDOWS:-0}" = 1 ] || [ "$group" = windows ]; then
  packages+=("${windows_library_packages[@]}" wine wine64)
fi

# Node.js may come from elsewhere (with its own npm); only ask Debian for it when it is absent.
if [ "$group" != windows-libraries ]; then
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[ "$group" != windows-libraries ] || exit 0

# The page needs the Node.js that its package.json names (engines.node, ">=MAJOR"). Where the
# system's node is older (Debian 12's is 18), a Node.js and its npm from the npm registry, pinned
# by tools/node/package-lock.json, go into tools/node/ for this checkout alone, and the build
# takes them (cmake/VelmorNode.cmake); the system's node stays as it is.
minimum=$(sed -nE 's/^ *"node": *">=([0-9]+)".*/\1/p' web/package.json)
[ -n "$minimum" ] || { echo "setup: web/package.json names no engines.node \">=MAJOR\"" >&2; exit 1; }
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt "$minimum" ]; then
  stamp=tools/node/node_modules/.package-lock.json
  if [ ! -e "$stamp" ] || [ tools/node/package-lock.json -nt "$stamp" ]; then
    if [ "$(uname -m)" != x86_64 ]; then
      echo "setup: the system's Node.js is $(node --version) and the page needs $minimum or newer;" \
           "tools/node/ has one for x86-64 only: install Node.js $minimum or newer" >&2
      exit 1
    fi
    echo "setup: the system's Node.js is $(node --version), the page needs $minimum or newer:" \
         "installing one into tools/node/"
    (cd tools/node && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
