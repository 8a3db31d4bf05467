// Feeds untrusted reply bodies to the active-release decode, and every record it reads to the
// validation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/app/updater/active_release.hpp"

namespace {

const std::vector<std::string> kPinned = {"https://updates.velmor.invalid"};
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDYxMTFGNDg5RDExODE4MwpSV1NEZ1JHZFNCOF"
    "JSc0hZUWl2MkZ1Umtwc2xIMjBaZVpIV29KYzFkczlBS2RzYXYxMENuSGFrRQo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = velmor::app::decode_active_release(body);
  if (!decoded || !*decoded) return 0;
  auto validated = velmor::app::validate_active_release(**decoded, kPinned, kPublicKey);
  (void)validated;
  return 0;
}
