// The release tests' signatures from Debian's minisign program.

#include <string>
#include <vector>

#include "velmor/testing/child_process.hpp"
#include "velmor/testing/minisign_tool.hpp"

namespace velmor::app::testing_support {
namespace {

// Returns an empty string on success, otherwise a message with the exit code and the child's error
// text.
std::string run_minisign(const std::vector<std::string>& args) {
  auto run = velmor::testing::run_child("/usr/bin/minisign", args);
  if (run.exit_code == 0) return {};
  return "minisign exited with " + std::to_string(run.exit_code) + ": " + run.err;
}

}  // namespace

std::string minisign_generate(const std::filesystem::path& public_key,
                              const std::filesystem::path& secret_key) {
  // `-W` makes a key without a password, so no prompt can block the child.
  return run_minisign({"-G", "-W", "-p", public_key.string(), "-s", secret_key.string()});
}

std::string minisign_sign(const std::filesystem::path& secret_key,
                          const std::filesystem::path& message,
                          const std::filesystem::path& signature, bool legacy) {
  std::vector<std::string> args = {
      "-S", "-s", secret_key.string(), "-m", message.string(), "-x", signature.string()};
  // Legacy signs the file's own bytes, while the usual kind signs their BLAKE2b-512 hash. The
  // option takes no value, so it can follow the paths.
  if (legacy) args.push_back("-l");
  return run_minisign(args);
}

}  // namespace velmor::app::testing_support
