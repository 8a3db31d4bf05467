# Every third-party library comes from Debian's packages (scripts/setup.sh installs them); the
# Windows build's come from scripts/windows-deps.sh, under the same target names.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/DependenciesWindows.cmake)
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# ICU: case mapping of the root locale (registration binds its envelope to one lower-case form).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# The release archive of an update (platform's install step only).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The desktop toolkit: window, web view and tray (velmor-platform-desktop only).
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# libsoup's package file (through GModule) asks for --export-dynamic, for plug-ins that look up
# symbols of the program. The program loads none; exported, its own copies of the C++ library's
# templates would take the place of the web engine's (which are built without the sanitizers).
get_target_property(webkit_link_options PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
if(webkit_link_options)
  list(REMOVE_ITEM webkit_link_options "-Wl,--export-dynamic")
  set_property(TARGET PkgConfig::WEBKIT PROPERTY INTERFACE_LINK_OPTIONS "${webkit_link_options}")
endif()
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
# What the platform layer's Linux files use: the Secret Service, GIO and the release archive.
set(VELMOR_PLATFORM_SYSTEM_LIBRARIES PkgConfig::SECRET PkgConfig::GIO PkgConfig::LIBARCHIVE)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# SHA-256, HMAC, HKDF and the extra CA certificates of TLS connections.
set(VELMOR_OPENSSL_LIBRARIES OpenSSL::SSL OpenSSL::Crypto)

find_path(ASIO_INCLUDE asio.hpp REQUIRED)
add_library(velmor-asio INTERFACE)
target_include_directories(velmor-asio SYSTEM INTERFACE ${ASIO_INCLUDE})
# ASIO_DISABLE_STD_ALIGNED_ALLOC: Asio decides between aligned_alloc and operator new from a
# libstdc++ macro, so a file that includes Asio before any standard header decides otherwise
# than one that does not, and a coroutine frame allocated in one is freed in the other
# (free(): invalid pointer). Fixing the choice keeps every file alike.
target_compile_definitions(velmor-asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC
  $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE>)
target_link_libraries(velmor-asio INTERFACE Threads::Threads)
# g++ 12 at -O2 mistakes Asio's coroutine-frame operator new/delete pair for a mismatch in
# coroutines (a known false positive), so every source that can hold Asio coroutines, those of
# the targets that use Asio, builds without that warning.
target_compile_options(velmor-asio INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)

if(VELMOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(VELMOR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The page (web/) is built with node; its packages come from npm with the pinned lockfile.
include(${CMAKE_CURRENT_LIST_DIR}/VelmorNode.cmake)
