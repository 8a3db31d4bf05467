/*
 * Converts the stored session to and from its JSON payload, copies and clears it, and maps local
 * development gateways to the built-in one. The name list, the enum, the reader, the encoder,
 * `clone` and the clearing function each spell out the members by hand, so a new member has to be
 * added to all of them.
 */
#include "velmor/core/records/stored_credentials.hpp"

#include "record_json.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/service/service_url.hpp"

// The built-in service origin: the build setting VELMOR_DEFAULT_GATEWAY_URL, which the page build
// is given too. Only this file reads it, so the setting recompiles nothing else.
#ifndef VELMOR_DEFAULT_GATEWAY_URL
#define VELMOR_DEFAULT_GATEWAY_URL "https://apigateway.velmor.invalid"
#endif

namespace velmor {
namespace {

constexpr std::string_view kDefaultGatewayUrl = VELMOR_DEFAULT_GATEWAY_URL;

// The record's members, in their order, and their indices among them.
namespace session_field {
// Positions must match the enum below: `kFields[7]` is "vault_id" and `kVaultId` is 7. A new name
// belongs at the end, because a record in array form is read by position and an insertion would
// shift the later values.
constexpr std::string_view kFields[] = {
    "email",
    "gateway_url",
    "access_token",
    "refresh_token",
    "account_auth_secret",
    "install_id",
    "install_private_key",
    "vault_id",
    "vault_passphrase",
    "vault_passphrases",
    "primary_vault_setup_required",
};
enum Field : std::size_t {
  kEmail,
  kGatewayUrl,
  kAccessToken,
  kRefreshToken,
  kAccountAuthSecret,
  kInstallId,
  kInstallPrivateKey,
  kVaultId,
  kVaultPassphrase,
  kVaultPassphrases,
  kPrimaryVaultSetupRequired,
};
}  // namespace session_field

}  // namespace

// Each text is cloned explicitly, so the copy can be cleared without touching the source. A member
// left out here would be silently empty in the copy.
StoredCredentials StoredCredentials::clone() const {
  StoredCredentials copy;
  copy.email = email.clone();
  copy.gateway_url = gateway_url.clone();
  copy.access_token = access_token.clone();
  copy.refresh_token = refresh_token.clone();
  copy.account_auth_secret = account_auth_secret.clone();
  copy.install_id = install_id.clone();
  copy.install_private_key = install_private_key.clone();
  copy.vault_id = vault_id.clone();
  copy.vault_passphrase = vault_passphrase.clone();
  copy.vault_passphrases = clone_passphrase_map(vault_passphrases);
  copy.primary_vault_setup_required = primary_vault_setup_required;
  return copy;
}

// The gateway URL, both tokens, the vault id and the vault passphrase must be present; the other
// members have defaults. In array form, nine values reach up to `vault_passphrase` at index 8, so
// such a record loads with an empty passphrase map and the setup flag false.
Result<StoredCredentials> read_stored_credentials(const SecretJson& payload) {
  using namespace session_field;
  auto fields = record_json::Fields::open(payload, kFields);
  if (!fields) return err(std::move(fields).error());
  StoredCredentials r;
  VELMOR_ASSIGN_OR_RETURN(r.email, fields->text_or_empty(kEmail));
  VELMOR_ASSIGN_OR_RETURN(r.gateway_url, fields->text(kGatewayUrl));
  VELMOR_ASSIGN_OR_RETURN(r.access_token, fields->text(kAccessToken));
  VELMOR_ASSIGN_OR_RETURN(r.refresh_token, fields->text(kRefreshToken));
  VELMOR_ASSIGN_OR_RETURN(r.account_auth_secret, fields->text_or_empty(kAccountAuthSecret));
  VELMOR_ASSIGN_OR_RETURN(r.install_id, fields->text_or_empty(kInstallId));
  VELMOR_ASSIGN_OR_RETURN(r.install_private_key, fields->text_or_empty(kInstallPrivateKey));
  VELMOR_ASSIGN_OR_RETURN(r.vault_id, fields->text(kVaultId));
  VELMOR_ASSIGN_OR_RETURN(r.vault_passphrase, fields->text(kVaultPassphrase));
  // Passing false makes an absent map an empty one; a member that is present but not an object of
  // strings is still an error.
  VELMOR_ASSIGN_OR_RETURN(r.vault_passphrases, fields->passphrase_map(kVaultPassphrases, false));
  VELMOR_ASSIGN_OR_RETURN(r.primary_vault_setup_required,
                          fields->boolean_or_false(kPrimaryVaultSetupRequired));
  return r;
}

// Writes every member, also the empty ones, so a record that was read with defaults has them all
// in its text when it is encoded again.
Result<SecretString> encode_stored_credentials(const StoredCredentials& r) {
  using record_json::text_value;
  record_json::OrderedSecretJson json = record_json::OrderedSecretJson::object();
  json["email"] = text_value(r.email);
  json["gateway_url"] = text_value(r.gateway_url);
  json["access_token"] = text_value(r.access_token);
  json["refresh_token"] = text_value(r.refresh_token);
  json["account_auth_secret"] = text_value(r.account_auth_secret);
  json["install_id"] = text_value(r.install_id);
  json["install_private_key"] = text_value(r.install_private_key);
  json["vault_id"] = text_value(r.vault_id);
  json["vault_passphrase"] = text_value(r.vault_passphrase);
  json["vault_passphrases"] = record_json::passphrase_map_value(r.vault_passphrases);
  json["primary_vault_setup_required"] = r.primary_vault_setup_required;
  return record_json::dump_compact(json);
}

std::string default_gateway_url() {
  return std::string(kDefaultGatewayUrl);
}

// Replaces the URL only if it names one of three development gateways on port 3000, ignoring outer
// white space and trailing slashes. Any other URL is left exactly as it was, including its spaces
// and slashes, because only the trimmed view is compared.
void normalize_gateway_url(SecretString& gateway_url) {
  std::string_view trimmed = without_trailing_slashes(trim_unicode_whitespace(gateway_url.view()));
  if (trimmed.empty()) return;
  const std::string dev_machine = "http://" + std::string(constants::kDevMachineIpv4) + ":3000";
  if (trimmed != "http://localhost:3000" && trimmed != "http://127.0.0.1:3000" &&
      trimmed != dev_machine) {
    return;
  }
  // `trimmed` points into `gateway_url`, so the assignment has to come after its last use.
  gateway_url = SecretString(kDefaultGatewayUrl);
}

// Clears the members but keeps the object usable: afterwards the texts are empty and the setup
// flag is false, its default for an absent member.
void zeroize_stored_credentials(StoredCredentials& r) {
  r.email.clear();
  r.gateway_url.clear();
  r.access_token.clear();
  r.refresh_token.clear();
  r.account_auth_secret.clear();
  r.install_id.clear();
  r.install_private_key.clear();
  r.vault_id.clear();
  r.vault_passphrase.clear();
  wipe_passphrase_map(r.vault_passphrases);
  r.primary_vault_setup_required = false;
}

// Destroys the text and leaves the optional empty, where clearing the text would leave an empty
// string in it. An optional that is already empty stays so.
void drop_secret_string(std::optional<SecretString>& text) {
  text.reset();
}

}  // namespace velmor
