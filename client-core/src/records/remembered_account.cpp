#include "velmor/core/records/remembered_account.hpp"

#include "record_json.hpp"
#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor {
namespace {

constexpr std::string_view kFields[] = {"email", "gateway_url", "passphrase"};

}  // namespace

Result<RememberedAccount> read_remembered_account(const SecretJson& payload) {
  auto fields = record_json::Fields::open(payload, kFields);
  if (!fields) return err(std::move(fields).error());
  RememberedAccount account;
  VELMOR_ASSIGN_OR_RETURN(account.email, fields->text(0));
  VELMOR_ASSIGN_OR_RETURN(account.gateway_url, fields->text(1));
  VELMOR_ASSIGN_OR_RETURN(account.passphrase, fields->text(2));
  return account;
}

Result<SecretString> encode_remembered_account(const RememberedAccount& account) {
  using record_json::text_value;
  record_json::OrderedSecretJson json = record_json::OrderedSecretJson::object();
  json["email"] = text_value(account.email);
  json["gateway_url"] = text_value(account.gateway_url);
  json["passphrase"] = text_value(account.passphrase);
  return record_json::dump_compact(json);
}

Result<std::filesystem::path> remembered_account_path() {
  auto dir = velmor_home_dir();
  if (!dir) return err(std::move(dir).error());
  return *dir / "remembered_account.json";
}

Result<std::optional<RememberedAccount>> load_remembered_account() {
  auto path = remembered_account_path();
  if (!path) return err(std::move(path).error());
  auto account = load_encrypted_record(kRememberedAccountLabel, *path, &read_remembered_account);
  if (!account) return err(std::move(account).error());
  if (*account) normalize_gateway_url((*account)->gateway_url);
  return std::move(*account);
}

Status<> save_remembered_account(const RememberedAccount& account) {
  auto path = remembered_account_path();
  if (!path) return err(std::move(path).error());
  auto json = encode_remembered_account(account);
  if (!json) return err(std::move(json).error());
  return save_encrypted_record(kRememberedAccountLabel, *path, *json);
}

void zeroize_string_triple(RememberedAccount& account) {
  account.email.clear();
  account.gateway_url.clear();
  account.passphrase.clear();
}

}  // namespace velmor
