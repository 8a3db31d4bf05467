#include <algorithm>
#include <string_view>

#include "velmor/platform/data_protection.hpp"

namespace velmor::platform {
namespace {

// Linux has no per-user protection service to call, so the blob only marks its form; the file's
// owner-only mode (and its folder's) is what keeps it from other users.
constexpr std::string_view kTag = "vlxp1:";

}  // namespace

std::optional<SecretBytes> protect_for_current_user(std::span<const std::uint8_t> plain) {
  SecretBytes blob(kTag.size() + plain.size());
  std::copy(kTag.begin(), kTag.end(), blob.data());
  std::copy(plain.begin(), plain.end(), blob.data() + kTag.size());
  return blob;
}

std::optional<SecretBytes> unprotect_for_current_user(std::span<const std::uint8_t> blob) {
  if (blob.size() < kTag.size() || !std::equal(kTag.begin(), kTag.end(), blob.begin())) {
    return std::nullopt;
  }
  return SecretBytes(blob.subspan(kTag.size()));
}

}  // namespace velmor::platform
