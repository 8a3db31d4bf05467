/*
 * Edits a map from vault id to passphrase, with an insert that refuses an id already present and
 * an assign that overwrites it.
 */
#include "velmor/core/records/vault_passphrase_map.hpp"

namespace velmor {

bool passphrase_map_insert(VaultPassphraseMap& map, std::string_view vault_id,
                           std::string_view passphrase) {
  // Looking first means no secret copy of the passphrase is built for an id that is refused.
  if (map.find(vault_id) != map.end()) return false;
  map.emplace(SecretString(vault_id), SecretString(passphrase));
  return true;
}

void passphrase_map_assign(VaultPassphraseMap& map, std::string_view vault_id,
                           std::string_view passphrase) {
  if (auto it = map.find(vault_id); it != map.end()) {
    // The stored key stays; only its passphrase is replaced.
    it->second = SecretString(passphrase);
  } else {
    map.emplace(SecretString(vault_id), SecretString(passphrase));
  }
}

void wipe_passphrase_map(VaultPassphraseMap& map) {
  map.clear();
}

VaultPassphraseMap clone_passphrase_map(const VaultPassphraseMap& map) {
  VaultPassphraseMap copy;
  for (const auto& [id, passphrase] : map) copy.emplace(id.clone(), passphrase.clone());
  return copy;
}

}  // namespace velmor
