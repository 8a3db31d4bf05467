/*
 * Reports the outcome of an update to the server and, when that fails, leaves a record in the
 * journal for a later retry. `confirm_update_progress` posts first and journals only on failure,
 * tying the record to the account through `update_user_binding`. Reconciliation uses the same post
 * and the same binding to deliver the record later.
 */
#include "velmor/app/updater/update_progress.hpp"

#include <nlohmann/json.hpp>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/app/updater/update_journal.hpp"
#include "velmor/base/random.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor::app {

// Success of the request is all that counts; the reply's content is not looked at. A missing error
// code is sent as null, not left out.
Status<> post_update_progress(const StoredCredentials& session, std::string_view release_id,
                              std::string_view updater_target,
                              const UpdateConfirmation& confirmation) {
  nlohmann::json body = {
      {"release_id", release_id},
      {"updater_target", updater_target},
      {"progress_percent", confirmation.progress_percent},
      {"status", telemetry_status_name(confirmation.status)},
      {"error_code", confirmation.error_code
                         ? nlohmann::json(telemetry_error_code_name(*confirmation.error_code))
                         : nlohmann::json()},
  };
  auto reply = authenticated_post_json(session, endpoints::kReleaseProgress, body);
  if (!reply) return err(std::move(reply).error());
  return {};
}

// Hashes the label, a zero byte and the token's subject, so the journal can recognise the account
// without holding the subject itself.
Result<std::string> update_user_binding(const StoredCredentials& session) {
  auto subject = token_subject(session.access_token.view());
  if (!subject) return err(std::string(kUpdateBindingUnavailableText));
  std::string message(constants::kUpdaterUserBindingLabel);
  // The zero byte marks where the label ends; without it, "ab" with "c" and "a" with "bc" would
  // hash alike.
  message.push_back('\0');
  message += *subject;
  return sha256_hex(message);
}

// Returns none when the post succeeded, otherwise the warning text, which is also put into
// `state`.
std::optional<std::string> confirm_update_progress(SecureUpdaterState& state,
                                                   const StoredCredentials& session,
                                                   std::string_view release_id,
                                                   std::string_view updater_target,
                                                   const UpdateConfirmation& confirmation) {
  auto posted = post_update_progress(session, release_id, updater_target, confirmation);
  if (posted) return std::nullopt;
  const std::string& failure = posted.error().message();

  // A failure to save is kept apart from the failure to post, so the warning can give both
  // reasons.
  std::optional<std::string> not_saved;
  if (auto binding = update_user_binding(session); !binding) {
    not_saved = binding.error().message();
  } else {
    DurableUpdateRecord record;
    record.record_id = random_uuid_v4();
    record.user_binding = std::move(*binding);
    record.release_id = std::string(release_id);
    record.updater_target = std::string(updater_target);
    record.install_id = std::string(session.install_id.view());
    record.recovery = confirmation;
    if (auto appended = journal_append_record(state, record); !appended) {
      not_saved = appended.error().message();
    }
  }

  std::string warning =
      "The update action is safe, but operational confirmation failed (" + failure + ")";
  if (not_saved) {
    warning += " and its OS-protected retry could not be saved (" + *not_saved +
               "). Retry update reporting before closing Velmor.";
  } else {
    warning += ". Velmor saved a content-free OS-protected retry.";
  }
  set_recovery_warning(state, warning);
  return warning;
}

}  // namespace velmor::app
