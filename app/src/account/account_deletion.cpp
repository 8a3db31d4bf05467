#include "velmor/app/account/account_deletion.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/base/json_depth.hpp"
#include "velmor/base/json_member_texts.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/net/account_identity.hpp"
#include "velmor/core/records/account_vault_state.hpp"
#include "velmor/core/records/deletion_receipt.hpp"
#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStatusTokenMember = "status_token";

// The string member `name` of `object`, when `object` is an object that has one.
const std::string* string_member(const nlohmann::ordered_json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The reply's text, read member by member into wiped memory. Its status capability is kept
// apart and only ever read by the wiped reader; every other member is passed on as it came, in
// its order (a member given twice keeps its place and its last value, as the general parser
// does). A blank reply counts as an empty object.
struct DeletionReply {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  std::optional<SecretString> status_token;
};

Result<DeletionReply> read_deletion_reply(const SecretString& text) {
  constexpr std::string_view kStep = "read deletion reply";
  DeletionReply read;
  if (trim_unicode_whitespace(text.view()).empty()) return read;
  auto members = json_object_member_texts(text.view(), kStep);
  if (!members) {
    // Another JSON value than an object has no receipt; anything else is not JSON.
    if (parse_strict_secret_json(text.view(), kStep)) {
      read.reply = nullptr;
      return read;
    }
    return err(json_parse_error_text(text.view()));
  }
  for (const auto& member : *members) {
    if (member.name == kStatusTokenMember) {
      read.status_token.reset();
      auto value = parse_strict_secret_json(member.value, kStep);
      if (value && value->is_string()) {
        const auto& token = value->get_ref<const SecretJson::string_t&>();
        read.status_token.emplace(token.data(), token.size());
      }
      continue;
    }
    auto value = parse_json_within_depth<nlohmann::ordered_json>(member.value);
    if (value.is_discarded()) return err(json_parse_error_text(text.view()));
    read.reply[member.name] = std::move(value);
  }
  return read;
}

// Deletes `path` when its metadata can be read; the system's text when the deletion fails.
Status<> remove_existing_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return {};
  if (fs::remove(path, ec); ec) return err(ClientError(ErrorSource::io, ec.value(), ec.message()));
  return {};
}

// Signs out and deletes what this device kept for the account of `session`, in this order,
// stopping at the first failure.
Status<> forget_signed_in_account(const StoredCredentials& session) {
  VELMOR_ASSIGN_OR_RETURN(VaultStateLocation vault_state, account_vault_state_location(session));
  VELMOR_ASSIGN_OR_RETURN(std::string subject, token_subject(session.access_token.view()));
  VELMOR_ASSIGN_OR_RETURN(std::string digest,
                          account_identity_digest(session.gateway_url.view(), subject));
  VELMOR_ASSIGN_OR_RETURN(fs::path routing_file, account_routing_path_for(digest));
  VELMOR_RETURN_IF_ERROR(mark_signed_out());
  VELMOR_RETURN_IF_ERROR(delete_credential_record(vault_state.label, vault_state.path));
  return remove_existing_file(routing_file);
}

}  // namespace

void remove_status_token(nlohmann::ordered_json& reply) {
  if (!reply.is_object()) return;
  auto it = reply.find("status_token");
  if (it == reply.end()) return;
  if (it->is_string()) wipe_plain_string(it->get_ref<std::string&>());
  reply.erase(it);
}

Result<nlohmann::ordered_json> request_account_deletion(SecretString passphrase) {
  VELMOR_ASSIGN_OR_RETURN(std::optional<StoredCredentials> loaded, load_stored_credentials());
  if (!loaded) return err(std::string(kDeletionNeedsSignInText));
  const StoredCredentials& session = *loaded;

  // The password is written straight into wiped memory, and so is the reply that carries the
  // status capability.
  const SecretString body = secret_json_object({{"passphrase", passphrase.view()}});
  passphrase.clear();
  VELMOR_ASSIGN_OR_RETURN(SecretString text,
                          authenticated_post_text(session, endpoints::kAccountDelete, body));
  VELMOR_ASSIGN_OR_RETURN(DeletionReply read, read_deletion_reply(text));
  nlohmann::ordered_json& reply = read.reply;

  const std::string* receipt_id = nullptr;
  if (reply.is_object()) {
    if (auto receipt = reply.find("receipt"); receipt != reply.end()) {
      receipt_id = string_member(*receipt, "receipt_id");
    }
  }
  if (receipt_id == nullptr) return err(std::string(kDeletionWithoutReceiptIdText));
  if (!read.status_token) return err(std::string(kDeletionWithoutStatusTokenText));

  {
    const DeletionReceiptCredentials receipt{.gateway_url = session.gateway_url.clone(),
                                             .receipt_id = SecretString(*receipt_id),
                                             .status_token = std::move(*read.status_token)};
    if (auto saved = save_deletion_receipt(receipt); !saved) {
      reply[kLocalWarningMember] = std::string(kReceiptNotSavedPrefix) + saved.error().message();
    }
  }
  return reply;
}

Status<> clean_up_after_deletion(std::uint64_t epoch) {
  VELMOR_ASSIGN_OR_RETURN(SessionRefreshLock lock, acquire_session_refresh_lock());
  if (account_epoch() != epoch) return err(std::string(kNewerSignInKeptText));
  clear_refreshed_token_cache();
  VELMOR_ASSIGN_OR_RETURN(std::optional<StoredCredentials> loaded, load_stored_credentials());
  if (loaded) {
    VELMOR_RETURN_IF_ERROR(forget_signed_in_account(*loaded));
  } else {
    VELMOR_RETURN_IF_ERROR(mark_signed_out());
  }
  VELMOR_ASSIGN_OR_RETURN(fs::path remembered, remembered_account_path());
  return delete_credential_record(kRememberedAccountLabel, remembered);
}

}  // namespace velmor::app
