// A new folder under the temporary folder, named by random letters: made with CreateDirectoryW,
// which fails on a name that exists, so that two tests never share one.

#include <windows.h>

#include <stdexcept>
#include <string>

#include "temp_home_parts.hpp"
#include "velmor/base/random.hpp"

namespace velmor::testing::detail {

const char* const kProfileVariable = "VELMOR_TEST_PROFILE_DIR";

std::filesystem::path make_temp_dir() {
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "velmor-test-";
    for (const std::uint8_t b : random_array<8>()) name += kLetters[b % kLetters.size()];
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("no new temporary folder could be made");
}

}  // namespace velmor::testing::detail
