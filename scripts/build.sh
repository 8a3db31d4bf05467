#!/usr/bin/env bash
# Configures and builds one flavour of the tree: plain (default), asan, fuzz, release, bench or
# windows.
# Usage: scripts/build.sh [plain|asan|fuzz|release|bench|windows]
# plain and asan compile the test hooks; release (what scripts/run.sh runs) never does; bench
# builds the benchmarks alone. windows cross-builds for 64-bit Windows with mingw-w64 (libraries
# from scripts/windows-deps.sh) and compiles the test hooks too: its tests run under Wine
# (scripts/run-tests-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
# ccache, where present, serves repeated builds (other checkouts of the tree included: paths are
# taken relative to this folder).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$PWD
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The test flavours keep line tables only (-g1): failures and sanitizer reports still name files
# and lines, and the build takes a third less time than with full debug information. The plain
# and Windows test builds optimise at -O1, which compiles a third faster than -O2 and still runs
# the code as an optimised build does; the benchmarks have a flavour of their own at the release
# build's -O2, so that what they measure is what ships. The sanitizer flavour is built with clang,
# whose instrumented -O0 compiles in about half the time GCC's takes. The fuzz targets are built
# as libFuzzer's own guide builds them, at -O1 with line tables.
case "$flavour" in
  plain) cmake -S . -B build/plain -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
           -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVELMOR_TEST_HOOKS=ON >/dev/null ;;
  bench) cmake -S . -B build/bench -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
           -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVELMOR_TEST_HOOKS=ON >/dev/null ;;
  asan)  CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug \
           -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVELMOR_SANITIZE=ON \
           -DVELMOR_BUILD_BENCH=OFF -DVELMOR_TEST_HOOKS=ON >/dev/null ;;
  release) cmake -S . -B build/release -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DVELMOR_TEST_HOOKS=OFF -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_BENCH=OFF >/dev/null ;;
  fuzz)  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
           -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVELMOR_BUILD_FUZZ=ON -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_BENCH=OFF >/dev/null ;;
  windows) bash scripts/setup.sh windows
           deps=$(bash scripts/windows-deps.sh)
           cmake -S . -B build/windows -G Ninja "${launcher[@]}" \
           -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-x86_64.cmake" \
           -DVELMOR_WINDOWS_DEPS_PREFIX="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
           -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVELMOR_TEST_HOOKS=ON \
           -DVELMOR_BUILD_BENCH=OFF >/dev/null ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
if [ "$flavour" = fuzz ]; then
  cmake --build build/fuzz -j "$(nproc)" --target velmor-fuzzers
elif [ "$flavour" = release ]; then
  cmake --build build/release -j "$(nproc)" --target velmor-app
elif [ "$flavour" = bench ]; then
  cmake --build build/bench -j "$(nproc)" --target velmor-bench
else
  cmake --build "build/$flavour" -j "$(nproc)"
fi
