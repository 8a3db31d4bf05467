#pragma once
// The running executable and replacing the process with it again (the application restart):
// the process id stays, descriptors opened close-on-exec go away with the old image.

#include <filesystem>
#include <string>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::platform {

// The absolute path of the running executable, links resolved.
Result<std::filesystem::path> running_executable_path();

// Replaces the process image with `executable`, started with `arguments` (argv, its first word
// included). Returns only when the exec failed, with that failure. Windows has no such exec: there
// it always fails.
ClientError replace_process_image(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments);

}  // namespace velmor::platform
