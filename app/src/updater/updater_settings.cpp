#include "velmor/app/updater/updater_settings.hpp"

#include <cstdlib>
#include <string_view>

#include "velmor/core/build_keys.hpp"

namespace velmor::app {
namespace {

// The build setting, or in a test-hooks build the environment's replacement when it is set
// (an empty value too: tests build "no key" and "no origins" that way).
std::string setting(std::string_view built_in, [[maybe_unused]] const char* test_variable) {
#ifdef VELMOR_TEST_HOOKS
  if (const char* value = std::getenv(test_variable)) return value;
#endif
  return std::string(built_in);
}

}  // namespace

std::string configured_updater_public_key() {
  return setting(built_in_updater_public_key(), "VELMOR_TEST_UPDATER_PUBLIC_KEY");
}

std::string configured_updater_origins() {
  return setting(built_in_updater_origins(), "VELMOR_TEST_UPDATER_ORIGINS");
}

std::string configured_updater_ca_file() {
  return setting("", "VELMOR_TEST_CA_FILE");
}

}  // namespace velmor::app
