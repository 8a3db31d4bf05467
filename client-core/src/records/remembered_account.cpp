/*
 * Converts the remembered account to and from its JSON payload and ties both converters to a label
 * and a file name in one `RecordFile`, which does the loading and saving. The gateway URL is
 * normalised on load but saved as given.
 */
#include "velmor/core/records/remembered_account.hpp"

#include "record_json.hpp"
#include "velmor/core/records/record_file.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor {
namespace {

// The record's members, in their order, and their indices among them.
namespace remembered_field {
// The enum below must follow this order, as in `kFields[1]` and `kGatewayUrl` = 1. Records in
// array form are matched by the same positions.
constexpr std::string_view kFields[] = {"email", "gateway_url", "passphrase"};
enum Field : std::size_t { kEmail, kGatewayUrl, kPassphrase };
}  // namespace remembered_field

}  // namespace

// All three members must be present and be strings, and the first that fails ends the read. Empty
// strings pass, since only presence and type are checked.
Result<RememberedAccount> read_remembered_account(const SecretJson& payload) {
  using namespace remembered_field;
  auto fields = record_json::Fields::open(payload, kFields);
  if (!fields) return err(std::move(fields).error());
  RememberedAccount account;
  VELMOR_ASSIGN_OR_RETURN(account.email, fields->text(kEmail));
  VELMOR_ASSIGN_OR_RETURN(account.gateway_url, fields->text(kGatewayUrl));
  VELMOR_ASSIGN_OR_RETURN(account.passphrase, fields->text(kPassphrase));
  return account;
}

// Members are added in the order of `kFields`, and the JSON type keeps that order in the text.
Result<SecretString> encode_remembered_account(const RememberedAccount& account) {
  using record_json::text_value;
  record_json::OrderedSecretJson json = record_json::OrderedSecretJson::object();
  json["email"] = text_value(account.email);
  json["gateway_url"] = text_value(account.gateway_url);
  json["passphrase"] = text_value(account.passphrase);
  return record_json::dump_compact(json);
}

namespace {

constexpr RecordFile<RememberedAccount> kRememberedAccountFile{
    kRememberedAccountLabel, "remembered_account.json", &read_remembered_account,
    &encode_remembered_account};

}  // namespace

Result<std::filesystem::path> remembered_account_path() {
  return kRememberedAccountFile.path();
}

Result<std::optional<RememberedAccount>> load_remembered_account() {
  auto account = kRememberedAccountFile.load();
  if (!account) return err(std::move(account).error());
  // Changes just the copy in memory; the file keeps its old URL until the account is saved again.
  if (*account) normalize_gateway_url((*account)->gateway_url);
  return std::move(*account);
}

Status<> save_remembered_account(const RememberedAccount& account) {
  return kRememberedAccountFile.save(account);
}

// Leaves the account in place with three empty texts, so the object can be filled again.
void wipe_remembered_account(RememberedAccount& account) {
  account.email.clear();
  account.gateway_url.clear();
  account.passphrase.clear();
}

}  // namespace velmor
