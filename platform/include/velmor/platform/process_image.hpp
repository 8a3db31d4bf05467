#pragma once
// The running executable, the process's arguments, and replacing the process with the
// executable again (the application restart). On Linux the image is replaced in place: the
// process id stays, and descriptors opened close-on-exec go away with the old image. Windows has
// no such replacement: the new process is started (without a shell, inheriting only the standard
// handles) and this one then ends with exit code 0.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::platform {

// The absolute path of the running executable (on Linux with links resolved; on Windows the
// path the system loaded it from, GetModuleFileNameW).
Result<std::filesystem::path> running_executable_path();

// The process's arguments in UTF-8, its first word included: `argv` as given on Linux; on
// Windows the command line that the system holds in UTF-16 (GetCommandLineW), split as
// CommandLineToArgvW splits it, since `argv` there is in the system's code page.
std::vector<std::string> process_arguments(int argc, char** argv);

// What the system's executables end with: ".exe" on Windows, nothing on Linux.
std::string_view executable_suffix();

// Replaces the process image with `executable`, started with `arguments` (argv, its first word
// included). Returns only when the new image could not be started, with that failure.
ClientError replace_process_image(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments);

}  // namespace velmor::platform
