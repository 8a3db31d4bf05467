#pragma once
// The account identity digest: a name-safe digest of (gateway, account) carried by the
// per-account files and storage-key labels, so that one account on one service has exactly one
// set of them however its gateway URL happens to be spelled.

#include <string>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor {

// 64 lower-case hex digits: SHA-256 over the normalised gateway, one zero byte and the account
// identity (the `sub` claim of the stored access token). Fails with the URL parser's text for a
// gateway that does not parse, "invalid gateway identity" when it has no host and "missing
// account identity" for an empty `account_sub`, checked in that order.
Result<std::string> account_identity_digest(std::string_view gateway_url,
                                            std::string_view account_sub);

// The gateway as it enters the digest: parsed as an absolute URL, query and fragment removed,
// serialised, every trailing `/` removed. Same failures as the digest's URL steps.
Result<std::string> normalized_gateway_identity(std::string_view gateway_url);

}  // namespace velmor
