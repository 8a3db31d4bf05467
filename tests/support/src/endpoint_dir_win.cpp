/*
 * On Windows the given folder is ignored in favour of the platform's socket directory; if that
 * cannot be had, the path is empty.
 */
#include "velmor/platform/switchboard_endpoint.hpp"
#include "velmor/testing/endpoint_dir.hpp"

namespace velmor::testing {

std::filesystem::path test_endpoint_dir(const std::filesystem::path&) {
  auto pipes = platform::switchboard_socket_dir();
  return pipes ? std::move(*pipes) : std::filesystem::path();
}

}  // namespace velmor::testing
