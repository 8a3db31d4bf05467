/*
 * On POSIX the test's own private folder serves as the endpoint directory.
 */
#include "velmor/testing/endpoint_dir.hpp"

namespace velmor::testing {

std::filesystem::path test_endpoint_dir(const std::filesystem::path& private_folder) {
  return private_folder;
}

}  // namespace velmor::testing
