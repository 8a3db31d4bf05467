#pragma once
// Protection of small secrets for the current user (the storage-key fallback files).
// On Linux no OS facility stands behind it: the protected form is the tag `vlxp1:` followed by
// the bytes, and the protection is the owner-only mode of the file and its folder.

#include <cstdint>
#include <optional>
#include <span>

#include "velmor/base/secret.hpp"

namespace velmor::platform {

// None when the system refuses to protect it (on Windows, a user without a loaded profile).
std::optional<SecretBytes> protect_for_current_user(std::span<const std::uint8_t> plain);
// None when the blob is not in the protected form of this user.
std::optional<SecretBytes> unprotect_for_current_user(std::span<const std::uint8_t> blob);

}  // namespace velmor::platform
