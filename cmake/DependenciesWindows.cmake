# The Windows build's libraries: cross-built by scripts/windows-deps.sh from Debian's source
# packages into VELMOR_WINDOWS_DEPS_PREFIX, one folder a library, and given here the target names
# that the Linux build's packages give them, so the targets link the same names on both systems.
# Not on Windows: OpenSSL (SHA-256, HMAC and HKDF come from libsodium, TLS from Schannel through
# curl), libsecret and gio (the credential store is the system's), GTK and WebKitGTK.
if(NOT VELMOR_WINDOWS_DEPS_PREFIX)
  message(FATAL_ERROR "The Windows build needs VELMOR_WINDOWS_DEPS_PREFIX, the folder that "
                      "scripts/windows-deps.sh prints (scripts/build.sh windows sets it)")
endif()
set(velmor_deps ${VELMOR_WINDOWS_DEPS_PREFIX})
foreach(lib libsodium googletest brotli curl icu zlib libarchive cpp-httplib headers)
  if(NOT EXISTS ${velmor_deps}/${lib}/.complete)
    message(FATAL_ERROR "${velmor_deps}/${lib} is missing: run scripts/windows-deps.sh")
  endif()
endforeach()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# velmor_windows_library(TARGET INCLUDE_DIR LIBRARIES [DEFINES...] [SYSTEM_LIBS...]): an imported
# target over static libraries of the cache.
function(velmor_windows_library target include)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LIBRARIES;DEFINES;SYSTEM_LIBS")
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${include})
  target_link_libraries(${target} INTERFACE ${arg_LIBRARIES} ${arg_SYSTEM_LIBS})
  if(arg_DEFINES)
    target_compile_definitions(${target} INTERFACE ${arg_DEFINES})
  endif()
endfunction()

# libsodium is built with _FORTIFY_SOURCE, whose checked copies mingw-w64 keeps in libssp.
velmor_windows_library(PkgConfig::SODIUM ${velmor_deps}/libsodium/include
  LIBRARIES ${velmor_deps}/libsodium/lib/libsodium.a DEFINES SODIUM_STATIC SYSTEM_LIBS ssp advapi32)
# ICU: the common library and its data, linked statically.
velmor_windows_library(PkgConfig::ICU ${velmor_deps}/icu/include
  LIBRARIES ${velmor_deps}/icu/lib/libsicuuc.a ${velmor_deps}/icu/lib/libsicudt.a
  DEFINES U_STATIC_IMPLEMENTATION SYSTEM_LIBS advapi32)
velmor_windows_library(PkgConfig::BROTLIDEC ${velmor_deps}/brotli/include
  LIBRARIES ${velmor_deps}/brotli/lib/libbrotlidec.a ${velmor_deps}/brotli/lib/libbrotlicommon.a)
velmor_windows_library(PkgConfig::BROTLIENC ${velmor_deps}/brotli/include
  LIBRARIES ${velmor_deps}/brotli/lib/libbrotlienc.a ${velmor_deps}/brotli/lib/libbrotlicommon.a)
# curl on Schannel: the system's TLS stack and certificate store.
velmor_windows_library(CURL::libcurl ${velmor_deps}/curl/include
  LIBRARIES ${velmor_deps}/curl/lib/libcurl.a DEFINES CURL_STATICLIB
  SYSTEM_LIBS ws2_32 crypt32 bcrypt secur32 iphlpapi advapi32)

# The release archive of an update (gzip-compressed tar): libarchive with zlib alone.
velmor_windows_library(PkgConfig::LIBARCHIVE ${velmor_deps}/libarchive/include
  LIBRARIES ${velmor_deps}/libarchive/lib/libarchive.a ${velmor_deps}/zlib/lib/libz.a
  DEFINES LIBARCHIVE_STATIC)

# Header-only libraries.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE
                           ${velmor_deps}/headers/include)
add_library(velmor-asio INTERFACE)
target_include_directories(velmor-asio SYSTEM INTERFACE ${velmor_deps}/headers/include)
# Windows 10 is the oldest system the program runs on.
target_compile_definitions(velmor-asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(velmor-asio INTERFACE Threads::Threads ws2_32 mswsock)
# See cmake/Dependencies.cmake: the same false positive of g++ 12 in Asio's coroutines.
target_compile_options(velmor-asio INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)

if(VELMOR_BUILD_TESTS)
  # GoogleTest of an earlier key's folder, found by an earlier configure, is not kept.
  if(GTest_DIR AND NOT GTest_DIR MATCHES "^${velmor_deps}/")
    unset(GTest_DIR CACHE)
  endif()
  find_package(GTest REQUIRED CONFIG PATHS ${velmor_deps}/googletest NO_DEFAULT_PATH
               NO_CMAKE_FIND_ROOT_PATH)
  # cpp-httplib as Debian ships it, a header and its compiled half, here without TLS or
  # compression (see scripts/windows-deps.sh), so no feature macro is set.
  velmor_windows_library(PkgConfig::HTTPLIB ${velmor_deps}/cpp-httplib/include
    LIBRARIES ${velmor_deps}/cpp-httplib/lib/libcpp-httplib.a DEFINES _WIN32_WINNT=0x0A00
    SYSTEM_LIBS ws2_32 Threads::Threads)
endif()

# What the platform layer's Windows files call: the credential manager and tokens (advapi32),
# data protection (crypt32), known folders (shell32, ole32), the process table's image names and
# the pipe's security descriptor, the save dialog (comdlg32, ole32) and the tray (user32), and
# libarchive for the release archive.
set(VELMOR_PLATFORM_SYSTEM_LIBRARIES advapi32 crypt32 shell32 ole32 uuid user32 comdlg32
                                     PkgConfig::LIBARCHIVE)
# No OpenSSL on Windows (see above).
set(VELMOR_OPENSSL_LIBRARIES "")

# The page is built with node on the build machine, as on Linux.
include(${CMAKE_CURRENT_LIST_DIR}/VelmorNode.cmake)
