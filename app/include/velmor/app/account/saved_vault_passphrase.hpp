#pragma once
// The passphrase this device saved for one vault. A stored session keeps passphrases in two
// places, the per-vault map and the single passphrase of the selected vault; every command that
// needs one asks here so that all of them agree on which wins.

#include <optional>
#include <string_view>

#include "velmor/base/secret.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

// The map's non-empty entry for `vault_id`; else the single passphrase when `vault_id` is the
// selected vault and it is not empty; else none. Ids are compared byte for byte.
std::optional<SecretString> saved_vault_passphrase(const StoredCredentials& session,
                                                   std::string_view vault_id);

}  // namespace velmor::app
