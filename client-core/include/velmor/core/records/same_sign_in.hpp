#pragma once
// Whether a stored session still belongs to the sign-in a caller started with. Every long
// command and the session renewal ask this after reloading the stored session and before they
// use or overwrite it, so that a newer sign-in is never overwritten by an older one.

#include <span>
#include <string_view>

#include "velmor/core/records/stored_credentials.hpp"

namespace velmor {

// Same gateway (trailing `/` ignored, otherwise byte for byte), same install id (two empty ids
// are equal here) and the same `sid` in both access tokens. Unreadable tokens give false.
[[nodiscard]] bool same_sign_in(const StoredCredentials& stored, std::string_view gateway_url,
                                std::string_view install_id, std::string_view access_token);

// The same question for a caller that knows several access tokens of its sign-in (the one it
// started with and the renewed one): the install id must be non-empty, and at least one token's
// `sid` must equal the stored token's. An empty list gives false.
[[nodiscard]] bool same_sign_in_any(const StoredCredentials& stored, std::string_view gateway_url,
                                    std::string_view install_id,
                                    std::span<const std::string_view> access_tokens);

}  // namespace velmor
