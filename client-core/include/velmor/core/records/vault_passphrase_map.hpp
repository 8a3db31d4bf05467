#pragma once
// A map from vault id to vault passphrase, as the stored session, the account vault state and
// the bridge's passphrase cache keep it. Ids and passphrases live in wiped memory.

#include <map>
#include <string_view>

#include "velmor/base/secret.hpp"

namespace velmor {

struct SecretStringLess {
  using is_transparent = void;
  bool operator()(const SecretString& a, const SecretString& b) const {
    return a.view() < b.view();
  }
  bool operator()(const SecretString& a, std::string_view b) const { return a.view() < b; }
  bool operator()(std::string_view a, const SecretString& b) const { return a < b.view(); }
};

using VaultPassphraseMap = std::map<SecretString, SecretString, SecretStringLess>;

// Adds `passphrase` under `vault_id` only when the map has no entry for it yet, so a saved
// passphrase is never replaced. Returns whether it was added.
bool passphrase_map_insert(VaultPassphraseMap& map, std::string_view vault_id,
                           std::string_view passphrase);

// Sets the entry of `vault_id` to `passphrase`, replacing an earlier one.
void passphrase_map_assign(VaultPassphraseMap& map, std::string_view vault_id,
                           std::string_view passphrase);

// Empties the map; every id and passphrase is wiped as it goes.
void wipe_passphrase_map(VaultPassphraseMap& map);

// An entry-by-entry copy.
VaultPassphraseMap clone_passphrase_map(const VaultPassphraseMap& map);

}  // namespace velmor
