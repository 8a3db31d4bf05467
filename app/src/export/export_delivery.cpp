/*
 * Carries out an export delivered by e-mail. It opens a request with the account passphrase, sends
 * a sealed secret for each vault the server still expects, and then finalizes the request. Ids
 * from the server are checked before they become part of a path, and all pending vault ids are
 * checked before the first upload. A failed upload stops the sequence, so finalizing is reached
 * only when every pending vault has gone through.
 */
#include "velmor/app/export/export_delivery.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/app/client/service_call.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/vaults/vault_session.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kInvalidRequestText = "The server returned an invalid export request.";
constexpr std::string_view kNeedsPasswordText =
    "This older vault needs its original password to prepare the export. Your data has not been "
    "changed.";

constexpr std::size_t kLongestDeliveryId = 128;

bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The ids go into request paths as they are, so only letters, digits, `_` and `-` are taken:
// nothing that could add a path segment, a query or an escape.
bool is_path_safe(std::string_view id) {
  // all_of is true for an empty string, so callers need a check of their own to rule that out.
  return std::all_of(id.begin(), id.end(), is_id_character);
}

bool is_valid_delivery_id(std::string_view id) {
  return !id.empty() && id.size() <= kLongestDeliveryId && is_path_safe(id);
}

// `vlt_` and a UUID, hyphenated or as 32 plain digits.
bool is_path_vault_id(std::string_view id) {
  return is_path_safe(id) && is_valid_vault_id(id);
}

// The text elements of the array member `name`; none for a missing member or another type.
std::vector<std::string> text_elements(const nlohmann::json& reply, const char* name) {
  std::vector<std::string> out;
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    // Elements that are not strings are skipped silently, so the result can be shorter than the
    // array.
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::string request_path(std::string_view request_id) {
  std::string path(endpoints::kExportDelivery);
  path += '/';
  path += request_id;
  return path;
}

// One upload, renewing the session once on 401 and repeating with the renewed one.
Status<> upload_with_one_renewal(const StoredCredentials& session, std::string_view request_id,
                                 std::string_view vault_id,
                                 const VaultPassphraseMap& vault_passphrases) {
  // There are two levels of failure here. The macro returns early when no request could be
  // prepared, for example without a usable secret; a refused or broken request stays inside reply
  // for the checks below.
  VELMOR_ASSIGN_OR_RETURN(
      ServiceReply reply,
      upload_vault_for_delivery(session, request_id, vault_id, vault_passphrases));
  if (!reply && reply.error().status() == 401) {
    // The renewed session is used for this upload only and the caller's session is not replaced.
    // The second reply overwrites the first, so another 401 is reported as the error rather than
    // renewed again.
    VELMOR_ASSIGN_OR_RETURN(StoredCredentials renewed, refresh_access_token(session));
    VELMOR_ASSIGN_OR_RETURN(
        reply, upload_vault_for_delivery(renewed, request_id, vault_id, vault_passphrases));
  }
  if (!reply) return err(service_request_error(std::move(reply).error()));
  return {};
}

}  // namespace

// Both ids are put into the path unescaped, so they must already have passed the checks that
// request_email_export makes.
Result<ServiceReply> upload_vault_for_delivery(const StoredCredentials& session,
                                               std::string_view request_id,
                                               std::string_view vault_id,
                                               const VaultPassphraseMap& vault_passphrases) {
  std::string_view secret;
  std::string_view header;
  // A passphrase given for this very vault wins over the account secret. The header differs with
  // the choice, so the server can tell which kind of secret the envelope holds. Both views point
  // into the map or the session, which must outlive the sealing below.
  if (auto entry = vault_passphrases.find(vault_id); entry != vault_passphrases.end()) {
    secret = entry->second.view();
    header = endpoints::kVaultPassphraseHeader;
  } else if (!session.account_auth_secret.empty()) {
    secret = session.account_auth_secret.view();
    header = endpoints::kAccountKeyEnvelopeHeader;
  } else {
    // With neither secret there is nothing to seal, so the upload fails before any request is
    // sent.
    return err(ClientError(std::string(kNeedsPasswordText)));
  }
  VELMOR_ASSIGN_OR_RETURN(
      std::string envelope,
      seal_passphrase_for_account(session, vault_id, secret, kExportDeliveryVaultLabel));
  std::string path = request_path(request_id);
  path += endpoints::kExportDeliveryVaultsInfix;
  path += vault_id;
  return send_service_call(
      ServiceCall::session_proved("POST", path, session, Sending::once).header(header, envelope));
}

Result<nlohmann::json> request_email_export(const SecretString& passphrase,
                                            const VaultPassphraseMap& vault_passphrases) {
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session,
                          load_session_for_vault_command("Sign in first."));
  // The password's one copy in the body is written in place and wiped after the request.
  nlohmann::json body = nlohmann::json::object();
  body["passphrase"] = std::string();
  body["passphrase"].get_ref<std::string&>().assign(passphrase.view());
  // The result is kept unexamined until the passphrase has been wiped; returning early on an error
  // here would skip that.
  auto opened = authenticated_post_json(session, endpoints::kExportDelivery, body);
  {
    auto& text = body["passphrase"].get_ref<std::string&>();
    sodium_memzero(text.data(), text.size());
  }
  VELMOR_ASSIGN_OR_RETURN(nlohmann::json reply, std::move(opened));
  if (!reply.is_object()) return reply;
  auto status = reply.find("status");
  // Only the status "uploading" asks for vault uploads. Any other reply is handed back to the
  // caller unchanged.
  if (status == reply.end() || !status->is_string() || *status != "uploading") return reply;
  auto id = reply.find("id");
  if (id == reply.end() || !id->is_string())
    return err(ClientError(std::string(kInvalidRequestText)));
  const std::string request_id = id->get<std::string>();
  // The id becomes a path segment in each later request, so an empty one, one over 128 characters
  // or one containing '/' is refused.
  if (!is_valid_delivery_id(request_id)) return err(ClientError(std::string(kInvalidRequestText)));

  const std::vector<std::string> completed = text_elements(reply, "completed_vaults");
  std::vector<std::string> pending;
  for (std::string& vault_id : text_elements(reply, "expected_vaults")) {
    // If A, B and C are expected and B is completed, pending becomes A and C. A request that was
    // partly uploaded is thus continued, not started over.
    if (std::find(completed.begin(), completed.end(), vault_id) != completed.end()) continue;
    // Every id is checked before the first upload, so a bad one sends nothing more.
    if (!is_path_vault_id(vault_id)) return err(ClientError(std::string(kInvalidRequestText)));
    pending.push_back(std::move(vault_id));
  }
  for (const std::string& vault_id : pending) {
    // The first failure returns at once: vaults already sent stay sent, and the rest are not
    // tried.
    VELMOR_RETURN_IF_ERROR(
        upload_with_one_renewal(session, request_id, vault_id, vault_passphrases));
  }
  // Also reached when nothing was pending. The caller receives the reply to this request, not the
  // one that opened the export.
  return authenticated_post_json(
      session, request_path(request_id) + std::string(endpoints::kExportDeliveryFinalizeSuffix),
      nlohmann::json::object());
}

}  // namespace velmor::app
