/*
 * Keeps a selected vault id and a map of vault passphrases for an account in an encrypted record,
 * and moves them between that record and a session. The record's label and file name come from a
 * digest of the gateway URL and the access token's subject, so both must be in the session before
 * a save or restore. Saving copies the session into a state, encodes it as JSON and passes it to
 * the encrypted record store. Restoring takes in only vaults that the caller lists as owned, then
 * picks the session's passphrase again from the map.
 */
#include "velmor/core/records/account_vault_state.hpp"

#include <algorithm>

#include "record_json.hpp"
#include "velmor/core/net/account_identity.hpp"
#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor {
namespace {

// The record's members, in their order, and their indices among them.
namespace vault_state_field {
// The encoder below writes these names as literals, so a rename has to be made there as well.
constexpr std::string_view kFields[] = {"selected_vault_id", "vault_passphrases"};
enum Field : std::size_t { kSelectedVaultId, kVaultPassphrases };
}  // namespace vault_state_field

bool is_owned(std::span<const std::string> owned, std::string_view vault_id) {
  return std::find(owned.begin(), owned.end(), vault_id) != owned.end();
}

// A vault without an entry gets an empty passphrase, so the one of a previously selected vault
// never stays behind. Call this after the last change to vault_id or the map.
void select_passphrase_of_current_vault(StoredCredentials& session) {
  auto it = session.vault_passphrases.find(session.vault_id.view());
  session.vault_passphrase =
      it != session.vault_passphrases.end() ? it->second.clone() : SecretString();
}

}  // namespace

Result<AccountVaultState> read_account_vault_state(const SecretJson& payload) {
  using namespace vault_state_field;
  auto fields = record_json::Fields::open(payload, kFields);
  if (!fields) return err(std::move(fields).error());
  AccountVaultState state;
  VELMOR_ASSIGN_OR_RETURN(state.selected_vault_id, fields->text(kSelectedVaultId));
  VELMOR_ASSIGN_OR_RETURN(state.vault_passphrases,
                          fields->passphrase_map(kVaultPassphrases, /*required=*/true));
  return state;
}

Result<SecretString> encode_account_vault_state(const AccountVaultState& state) {
  record_json::OrderedSecretJson json = record_json::OrderedSecretJson::object();
  json["selected_vault_id"] = record_json::text_value(state.selected_vault_id);
  json["vault_passphrases"] = record_json::passphrase_map_value(state.vault_passphrases);
  return record_json::dump_compact(json);
}

Result<VaultStateLocation> account_vault_state_location_for(std::string_view gateway_url,
                                                            std::string_view account_sub) {
  auto digest = account_identity_digest(gateway_url, account_sub);
  if (!digest) return err(std::move(digest).error());
  auto dir = velmor_home_dir();
  if (!dir) return err(std::move(dir).error());
  // A digest of "ab12" gives the label "account-vault-state-ab12" and the file
  // "account-vault-state-ab12.json". The path is built before the label is moved into the result.
  std::string label = "account-vault-state-" + *digest;
  std::filesystem::path path = *dir / (label + ".json");
  return VaultStateLocation{std::move(label), std::move(path)};
}

Result<VaultStateLocation> account_vault_state_location(const StoredCredentials& session) {
  auto sub = token_subject(session.access_token.view());
  if (!sub) return err(std::move(sub).error());
  return account_vault_state_location_for(session.gateway_url.view(), *sub);
}

Result<std::optional<AccountVaultState>> load_account_vault_state(
    const VaultStateLocation& location) {
  return load_encrypted_record(location.label, location.path, &read_account_vault_state);
}

Status<> save_account_vault_state_record(const VaultStateLocation& location,
                                         const AccountVaultState& state) {
  auto json = encode_account_vault_state(state);
  if (!json) return err(std::move(json).error());
  return save_encrypted_record(location.label, location.path, *json);
}

// Works on clones, so the session itself stays unchanged. An empty vault_passphrase leaves the
// map's entry for the current vault as it was.
Status<> save_account_vault_state(const StoredCredentials& session) {
  auto location = account_vault_state_location(session);
  if (!location) return err(std::move(location).error());
  AccountVaultState state;
  state.selected_vault_id = session.vault_id.clone();
  state.vault_passphrases = clone_passphrase_map(session.vault_passphrases);
  if (!session.vault_passphrase.empty()) {
    // The passphrase in use is the one known to work; it replaces an older saved one.
    if (auto it = state.vault_passphrases.find(session.vault_id.view());
        it != state.vault_passphrases.end()) {
      state.vault_passphrases.erase(it);
    }
    // emplace keeps an entry that already exists, which is why the old one is erased first.
    state.vault_passphrases.emplace(session.vault_id.clone(), session.vault_passphrase.clone());
  }
  return save_account_vault_state_record(*location, state);
}

// With owned vaults A and B, a map holding B and C, and A current with a passphrase in use, the
// map ends up with A and B. If the current vault is not owned, vault_id stays but its passphrase
// becomes empty.
void retain_owned_vault_passphrases(StoredCredentials& session,
                                    std::span<const std::string> owned_vault_ids) {
  // The passphrase in use may not be in the map yet. It has to go in before the selection at the
  // end, which would otherwise replace it with an empty one.
  if (is_owned(owned_vault_ids, session.vault_id.view()) && !session.vault_passphrase.empty()) {
    passphrase_map_insert(session.vault_passphrases, session.vault_id.view(),
                          session.vault_passphrase.view());
  }
  std::erase_if(session.vault_passphrases,
                [&](const auto& entry) { return !is_owned(owned_vault_ids, entry.first.view()); });
  select_passphrase_of_current_vault(session);
}

Status<> restore_account_vault_state(StoredCredentials& session,
                                     std::span<const std::string> owned_vault_ids) {
  auto location = account_vault_state_location(session);
  if (!location) return err(std::move(location).error());
  // Runs before the load, so a record that cannot be read still leaves the session without
  // passphrases of vaults that are not owned.
  retain_owned_vault_passphrases(session, owned_vault_ids);
  auto state = load_account_vault_state(*location);
  if (!state) return err(std::move(state).error());
  // An account with no saved record is no failure: the session keeps what the filtering above
  // left.
  if (!*state) return {};
  for (const auto& [vault_id, passphrase] : (*state)->vault_passphrases) {
    if (is_owned(owned_vault_ids, vault_id.view())) {
      passphrase_map_insert(session.vault_passphrases, vault_id.view(), passphrase.view());
    }
  }
  // A saved selection that is no longer owned is ignored and the session keeps its current
  // vault_id.
  if (is_owned(owned_vault_ids, (*state)->selected_vault_id.view())) {
    session.vault_id = (*state)->selected_vault_id.clone();
  }
  select_passphrase_of_current_vault(session);
  return {};
}

}  // namespace velmor
