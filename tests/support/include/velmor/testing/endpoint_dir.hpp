#pragma once
// The folder of a test's switchboard endpoint. On Linux it is a private folder of the test (the
// socket and its lock go there), so that tests running side by side never meet. On Windows the
// endpoint is a named pipe, which only the pipes' own namespace (`\\.\pipe\`) can hold; a test's
// pipe is its own there already, named after the secret of the test's own profile folder.

#include <filesystem>

namespace velmor::testing {

std::filesystem::path test_endpoint_dir(const std::filesystem::path& private_folder);

}  // namespace velmor::testing
