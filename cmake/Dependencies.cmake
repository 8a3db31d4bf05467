# Every third-party library comes from Debian's packages (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# Case mapping of the root locale (registration binds its envelope to one lower-case form).
find_package(ICU REQUIRED COMPONENTS uc)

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

if(VELMOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(VELMOR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
