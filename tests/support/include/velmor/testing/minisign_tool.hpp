#pragma once
// The two things the release tests ask of Debian's minisign: a key pair without a password
// (`minisign -G -W`) and a signature of a file (`minisign -S`, prehashed unless `legacy`, `-l`).
// On Linux the tool itself runs. Under Wine a Windows program can start the Linux tool but gets
// neither its exit status nor a wait for its end, so on Windows the same files are made in this
// process with libsodium, in the tool's formats.

#include <filesystem>
#include <string>

namespace velmor::app::testing_support {

// Each answers an empty text when the files were written, or what failed.
std::string minisign_generate(const std::filesystem::path& public_key,
                              const std::filesystem::path& secret_key);
std::string minisign_sign(const std::filesystem::path& secret_key,
                          const std::filesystem::path& message,
                          const std::filesystem::path& signature, bool legacy);

}  // namespace velmor::app::testing_support
