#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build from Debian's own source packages, once, into a
# cache outside the checkout: ${VELMOR_WINDOWS_DEPS:-/var/cache/velmor/windows-deps}/<key>, where
# the key stands for the pinned source versions, the header-only packages taken from this machine
# and the cross compiler's version. Each library is built in a scratch folder beside its place
# and renamed into it when done, so an interrupted run leaves nothing half made, and a library
# already in place is reused. Prints the key's folder on standard output (logs go to stderr).
# Usage: scripts/windows-deps.sh [LIBRARY...]   (default: all of them, in the order below)
set -euo pipefail
cd "$(dirname "$0")/.."

# The source packages, pinned so that the key needs no network and a rebuild takes the same code.
declare -A source_version=(
  [libsodium]=1.0.18-1+deb12u1
  [googletest]=1.12.1-0.2
  [brotli]=1.0.9-2
  [curl]=7.88.1-10+deb12u15
  [icu]=72.1-3+deb12u1
  [zlib]=1:1.2.13.dfsg-1
  [libarchive]=3.6.2-1+deb12u5
  [cpp-httplib]=0.11.4+ds-1+deb12u1
)
all_libraries=(libsodium googletest headers brotli curl icu zlib libarchive cpp-httplib)
# The header-only libraries come from this machine's packages (scripts/setup.sh installs them).
header_packages=(libasio-dev nlohmann-json3-dev)
# ICU's data is packaged with this machine's ICU tools (their version is the source's).
tool_packages=(icu-devtools)
# Raised whenever a library's build options below change.
recipe=3

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
jobs=${VELMOR_WINDOWS_DEPS_JOBS:-$(nproc)}
log() { echo "windows-deps: $*" >&2; }

command -v "$cxx" >/dev/null || { log "$cxx is missing (scripts/setup.sh installs it)"; exit 1; }
key_text=$(
  echo "recipe $recipe"
  for lib in "${!source_version[@]}"; do echo "$lib ${source_version[$lib]}"; done | sort
  for p in "${header_packages[@]}" "${tool_packages[@]}"; do
    echo "$p $(dpkg-query -W -f='${Version}' "$p")"
  done
  "$cxx" --version | head -n 1
)
key=$(sha256sum <<<"$key_text" | cut -c1-16)
# The Linux tests link this machine's cpp-httplib; the Windows tests should link the same version.
host_httplib=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev 2>/dev/null || true)
if [ -n "$host_httplib" ] && [ "$host_httplib" != "${source_version[cpp-httplib]}" ]; then
  log "note: cpp-httplib is pinned at ${source_version[cpp-httplib]}, this machine has $host_httplib"
fi
root=${VELMOR_WINDOWS_DEPS:-/var/cache/velmor/windows-deps}
prefix=$root/$key
mkdir -p "$prefix"
[ -e "$prefix/key.txt" ] || printf '%s\n' "$key_text" >"$prefix/key.txt"

libraries=("$@")
[ ${#libraries[@]} -gt 0 ] || libraries=("${all_libraries[@]}")

# A private APT setup whose sources list has the deb-src lines: the system's own is left alone.
apt_dir=""
apt_ready() {
  [ -z "$apt_dir" ] || return 0
  apt_dir=$(mktemp -d)
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
  cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
Debug::NoLocking "true";
APT::Sandbox::User "root";
EOF
  APT_CONFIG=$apt_dir/apt.conf apt-get update -qq >&2
}
work=""
cleanup() {
  [ -z "$apt_dir" ] || rm -rf "$apt_dir"
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT

# Unpacks the source package into the current folder (Debian's patches applied) and names it.
fetch_source() {
  local package=$1
  apt_ready
  APT_CONFIG=$apt_dir/apt.conf apt-get source -qq "$package=${source_version[$package]}" \
    >/dev/null
  src=$(find . -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)
  [ -n "$src" ] || { log "no source folder for $package"; exit 1; }
  src=$(cd "$src" && pwd)
}

cmake_cross=(-G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
             -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_RC_COMPILER="$host-windres"
             -DCMAKE_FIND_ROOT_PATH=/usr/$host -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
             -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
             -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -DCMAKE_BUILD_TYPE=Release
             -DBUILD_SHARED_LIBS=OFF)

build_libsodium() {
  fetch_source libsodium
  cd "$src"
  autoreconf -fi >/dev/null 2>&1
  # No stack protector: the library would then need libssp in every program that links it.
  ./configure --host=$host CC="$cc" --prefix="$out" --disable-shared --enable-static \
    --disable-ssp >/dev/null
  make -j "$jobs" >/dev/null
  make install >/dev/null
}

build_googletest() {
  fetch_source googletest
  cmake -S "$src" -B build "${cmake_cross[@]}" -DCMAKE_INSTALL_PREFIX="$out" \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build build -j "$jobs" >/dev/null
  cmake --install build >/dev/null
}

build_brotli() {
  fetch_source brotli
  cmake -S "$src" -B build "${cmake_cross[@]}" -DCMAKE_INSTALL_PREFIX="$out" \
    -DBROTLI_DISABLE_TESTS=ON >/dev/null
  cmake --build build -j "$jobs" >/dev/null
  cmake --install build >/dev/null
  # The project builds shared and static libraries side by side; only the static ones are kept.
  rm -rf "$out/bin"
  rm -f "$out"/lib/libbrotli{common,dec,enc}.dll.a
  for lib in common dec enc; do
    mv "$out/lib/libbrotli$lib-static.a" "$out/lib/libbrotli$lib.a"
  done
}

build_curl() {
  fetch_source curl
  # TLS through Schannel (the system's certificate store and TLS stack), nothing else optional:
  # host names reach curl already in their ASCII form, so no IDN library is needed.
  cmake -S "$src" -B build "${cmake_cross[@]}" -DCMAKE_INSTALL_PREFIX="$out" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DUSE_WIN32_IDN=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_STATICLIB=ON -DENABLE_UNIX_SOCKETS=OFF \
    >/dev/null
  cmake --build build -j "$jobs" >/dev/null
  cmake --install build >/dev/null
}

build_icu() {
  fetch_source icu
  local common=(--disable-tests --disable-samples --disable-extras --disable-layoutex
                --disable-icuio)
  # Only what the program links: the common library and the data (case mapping, the converters
  # of the reply charsets and international host names all live there). The data is packaged by
  # ICU's own tools, which must run here: Debian's icu-devtools are those tools of the same ICU
  # version, so a folder of links to them and the two small make fragments a native build would
  # write take the place of that native build (the libraries come out byte for byte the same).
  mkdir -p tools/bin tools/config cross/lib cross/bin
  local tool path
  for tool in genccode gencmn icupkg pkgdata genrb gencnval makeconv genbrk gencfu gendict \
              gennorm2 gensprep escapesrc icuexportdata; do
    path=$(PATH=/usr/sbin:/usr/bin command -v "$tool") || { log "icu-devtools lacks $tool"; exit 1; }
    ln -s "$path" "tools/bin/$tool"
  done
  printf '%s\n' "CROSS_ICU_VERSION=${source_version[icu]%%-*}" 'TOOLEXEEXT=' \
    'TOOLBINDIR=$(cross_buildroot)/bin' 'TOOLLIBDIR=$(cross_buildroot)/lib' 'INVOKE=' \
    'PKGDATA_INVOKE=' >tools/config/icucross.mk
  printf '%s\n' "CURR_FULL_DIR?=\$(shell pwd | sed 's/ /\\\\ /g')" >tools/config/icucross.inc
  (cd cross && "$src/source/configure" "${common[@]}" --host=$host CC="$cc" CXX="$cxx" \
     --with-cross-build="$PWD/../tools" --disable-shared --enable-static --disable-tools \
     --with-data-packaging=static --prefix="$out" >/dev/null &&
     make -j "$jobs" -C common >/dev/null && make -j "$jobs" -C data >/dev/null &&
     make -C common install >/dev/null)
  # The data library is taken from the build folder (the data's own install step would put a
  # stub beside programs that this build does not make).
  cp cross/lib/sicudt.a "$out/lib/libsicudt.a"
}

build_zlib() {
  fetch_source zlib
  # Debian's source leaves out zlib's Windows makefiles; its configure cross-builds the static
  # library with the tool chain named here.
  (cd "$src" && CC="$cc" AR=$host-ar RANLIB=$host-ranlib CHOST=$host ./configure --static \
     --prefix="$out" >/dev/null && make -j "$jobs" libz.a >/dev/null)
  mkdir -p "$out/include" "$out/lib"
  cp "$src/zlib.h" "$src/zconf.h" "$out/include/"
  cp "$src/libz.a" "$out/lib/"
}

build_libarchive() {
  fetch_source libarchive
  # Only what the install step reads, gzip-compressed tar, so zlib and nothing else: no other
  # filter, no crypto, no XML formats, no ACLs or extended attributes, no programs. Whether zlib
  # was built with ZLIB_WINAPI is answered (it was not): the check would run a Windows program.
  cmake -S "$src" -B build "${cmake_cross[@]}" -DCMAKE_INSTALL_PREFIX="$out" \
    -DZLIB_INCLUDE_DIR="$prefix/zlib/include" -DZLIB_LIBRARY="$prefix/zlib/lib/libz.a" \
    -DZLIB_WINAPI_EXITCODE=1 -DZLIB_WINAPI_EXITCODE__TRYRUN_OUTPUT= \
    -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF -DENABLE_LZMA=OFF -DENABLE_LZO=OFF -DENABLE_LZ4=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_LIBB2=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF \
    -DENABLE_XATTR=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF \
    >/dev/null
  cmake --build build -j "$jobs" --target archive_static >/dev/null
  mkdir -p "$out/include" "$out/lib"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$out/include/"
  cp build/libarchive/libarchive_static.a "$out/lib/libarchive.a"
}

build_headers() {
  # Asio and nlohmann-json are header-only; copied from this machine's packages so that the cross
  # build never sees the host's include folder.
  mkdir -p "$out/include"
  cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann "$out/include/"
}

build_cpp-httplib() {
  fetch_source cpp-httplib
  # Debian's package splits the single header into a header and a compiled half (its split.py)
  # and ships the compiled half as a library; the same is done here, into a static library. Only
  # plain HTTP: the tests' servers that need TLS use OpenSSL, which the Windows build lacks, and
  # no compression (the Windows curl decodes none). The header's feature macros are therefore
  # all unset, for the library and its users alike. The waits are the library's own default on
  # Windows (select), not the poll that Debian's Linux build asks for.
  python3 "$src/split.py" --out split >/dev/null
  "$cxx" -std=c++17 -O2 -DNDEBUG -D_WIN32_WINNT=0x0A00 -Isplit -c split/httplib.cc \
    -o httplib.o
  mkdir -p "$out/include" "$out/lib"
  $host-ar rcs "$out/lib/libcpp-httplib.a" httplib.o
  cp split/httplib.h "$out/include/"
}

# With no libraries named, they are built in two lanes at once: most of a library's build is its
# configure step, which runs one check after another on one core, so a second lane keeps the
# other busy. Each library is built under its own lock, so that two runs at once (the lanes, or
# two builds of the tree) never build one library twice; the second finds it complete.
if [ "$#" -eq 0 ] && [ "$jobs" -gt 1 ]; then
  bash "$0" zlib icu libarchive cpp-httplib >/dev/null &
  second_lane=$!
  libraries=(libsodium googletest headers brotli curl)
fi

for lib in "${libraries[@]}"; do
  declare -F "build_$lib" >/dev/null || { log "unknown library: $lib"; exit 2; }
  out=$prefix/$lib
  if [ -e "$out/.complete" ]; then
    continue
  fi
  exec {lock}>"$prefix/.lock-$lib"
  flock "$lock"
  if [ -e "$out/.complete" ]; then
    exec {lock}>&-
    continue
  fi
  log "building $lib ${source_version[$lib]:-} into $out"
  started=$SECONDS
  work=$(mktemp -d "$prefix/.work-$lib-XXXXXX")
  final=$out
  out=$work/out
  (cd "$work" && "build_$lib")
  # The prefix baked into package files is the final one.
  { grep -rlIF "$work/out" "$out" || true; } | while read -r f; do
    sed -i "s|$work/out|$final|g" "$f"
  done
  touch "$out/.complete"
  rm -rf "$final"
  mv "$out" "$final"
  rm -rf "$work"
  work=""
  exec {lock}>&-
  log "$lib ready in $((SECONDS - started)) s"
done
if [ -n "${second_lane:-}" ]; then
  wait "$second_lane" || { log "the second lane failed"; exit 1; }
  for lib in "${all_libraries[@]}"; do
    [ -e "$prefix/$lib/.complete" ] || { log "$lib was not built"; exit 1; }
  done
fi
echo "$prefix"
