#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>

#include "velmor/platform/process_image.hpp"

namespace velmor::platform {

Result<std::filesystem::path> running_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(ClientError::io("find the running executable", ec));
  return path;
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string_view executable_suffix() {
  return {};
}

ClientError replace_process_image(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& arg : arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The new image starts with the standard handles only, as a fresh start does: everything else
  // is marked close-on-exec, and stays usable should the exec fail.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv.data());
  return ClientError::io("start " + executable.string(), errno);
}

}  // namespace velmor::platform
