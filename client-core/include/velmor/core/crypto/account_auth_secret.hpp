#pragma once
// The account auth secret that sign-in and registration compute from the account's e-mail address
// and password; the service derives the same text to check it.

#include <string_view>

#include "velmor/base/secret.hpp"

namespace velmor {

// `va1_` followed by the lower-case hex SHA-256 of: the account auth secret label, 0x00, the
// e-mail address trimmed of white space with ASCII letters lower-cased, 0x00, the password bytes
// exactly as given.
SecretString derive_account_auth_secret(std::string_view email, std::string_view password);

}  // namespace velmor
