/*
 * Hands out three built-in values as non-owning views, without parsing or checking them; that
 * falls to callers.
 */
#include "velmor/core/build_keys.hpp"

namespace velmor {

std::string_view built_in_updater_public_key() {
  return VELMOR_UPDATER_PUBLIC_KEY;
}

std::string_view built_in_updater_origins() {
  return VELMOR_UPDATER_ORIGINS;
}

std::string_view built_in_passphrase_public_key() {
  return VELMOR_PASSPHRASE_PUBLIC_KEY;
}

}  // namespace velmor
