#pragma once
// The sign-in the user asked this device to remember (`remembered_account.json`, label
// `remembered-account`): e-mail, gateway and account password, all wiped when dropped.

#include <filesystem>
#include <optional>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/base/strict_json.hpp"

namespace velmor {

inline constexpr std::string_view kRememberedAccountLabel = "remembered-account";

struct RememberedAccount {
  SecretString email;
  SecretString gateway_url;
  SecretString passphrase;
};

// Every member required; an object (unknown members skipped) or an array in field order.
Result<RememberedAccount> read_remembered_account(const SecretJson& payload);
Result<SecretString> encode_remembered_account(const RememberedAccount& account);

Result<std::filesystem::path> remembered_account_path();
// None when nothing is remembered. The gateway comes back normalised like the stored session's.
Result<std::optional<RememberedAccount>> load_remembered_account();
Status<> save_remembered_account(const RememberedAccount& account);

// Wipes `email`, `gateway_url` and `passphrase`, in that order.
void wipe_remembered_account(RememberedAccount& account);

}  // namespace velmor
