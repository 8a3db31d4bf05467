// The page commands of sign-in, registration, availability, sign-out, deletion status, the
// admission check, account deletion and the password change.
#include <asio/awaitable.hpp>
#include <optional>

#include "velmor/app/account/account_action.hpp"
#include "velmor/app/account/account_deletion.hpp"
#include "velmor/app/account/admission_check.hpp"
#include "velmor/app/account/bug_report_flush.hpp"
#include "velmor/app/account/deletion_status.hpp"
#include "velmor/app/account/legal_acceptance.hpp"
#include "velmor/app/account/password_change.hpp"
#include "velmor/app/account/registration_availability.hpp"
#include "velmor/app/account/sign_out.hpp"
#include "velmor/app/bridge/bridge_activation.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/stored_session.hpp"

namespace velmor::app {
namespace {

// Shown when the epoch has moved on by the time a sign-in finishes; registration has its own text
// below.
constexpr std::string_view kSignInCancelledByNewerText =
    "This sign-in was cancelled by a newer account action.";
constexpr std::string_view kRegistrationCancelledText =
    "This account action was cancelled by a newer sign-in or sign-out.";
constexpr std::string_view kNoRememberedAccountText =
    "No remembered account is saved on this device.";

using StatusOutcome = Result<ClientStatus>;

// Sends the queued bug reports with the session the action just stored, when it can be read.
void flush_with_stored_session() {
  // The session is read back from storage because the action returns only a status. A failed or
  // empty load skips the flush without a word, so it cannot turn a finished sign-in into an error.
  auto loaded = load_stored_credentials();
  if (loaded && loaded->has_value()) flush_bug_report_queue(**loaded);
}

// Runs a body that gives a Result on the blocking pool; an abnormal end gives its text.
template <class Outcome, class F>
asio::awaitable<Outcome> run_body_on_pool(F body) {
  // The optional lets the outcome be filled from either the try or the catch branch without
  // needing a default value. An exception thrown by the body thus reaches callers as an ordinary
  // error, and they need only one failure path.
  std::optional<Outcome> outcome;
  try {
    outcome.emplace(co_await run_blocking(std::move(body)));
  } catch (...) {
    outcome.emplace(err(failure_text(std::current_exception())));
  }
  co_return std::move(*outcome);
}

// Says what the bridge needs before it may be activated. Both values demand a signed-in account
// whose primary vault is set up; the first also demands a saved passphrase.
enum class Readiness { signed_in_with_passphrase, signed_in };

// Brings the bridge into line with the account the body signed in, unless a newer account
// action began meanwhile.
asio::awaitable<CommandAnswer> follow_with_bridge(std::shared_ptr<BridgeManager> bridge,
                                                  std::uint64_t epoch, StatusOutcome status,
                                                  std::string_view cancelled_text,
                                                  Readiness readiness) {
  // A failed action leaves the bridge as it was.
  if (!status) co_return err(status.error().message());
  // The epoch handed out at the start must still be current. If this action got 5 and a sign-out
  // has since moved it to 6, the answer is the cancelled text and the bridge is left to the newer
  // action.
  if (account_epoch() != epoch) co_return err(std::string(cancelled_text));
  bridge->signing_out.exchange(false);
  // For example, a login whose vault is set up but whose passphrase is not saved is not ready and
  // takes the else branch, while a registration in the same state is ready.
  const bool ready = status->logged_in && !status->primary_vault_setup_required &&
                     (readiness == Readiness::signed_in || status->passphrase_saved);
  if (ready) {
    // An activation error becomes the command's answer, even though the account is signed in by
    // then.
    auto activated = co_await activate_bridge_session(bridge);
    if (!activated) co_return err(activated.error().message());
  } else {
    // Draining comes before deactivation. Both suspend, so a newer account action can begin in
    // between; the epoch is therefore compared again, and the flag is cleared only if this action
    // is still the latest.
    co_await drain_bridge(bridge);
    co_await deactivate_bridge(bridge);
    if (account_epoch() == epoch) bridge->signing_out.exchange(false);
  }
  co_return answer_client_status(std::move(status));
}

// Arguments are read first, so a malformed call returns before the epoch moves and cannot cancel
// another account action.
asio::awaitable<CommandAnswer> client_login(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto email, args.text("email"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto passphrase, args.secret_text("passphrase"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto gateway, args.text("gatewayUrl"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto remember, args.boolean("rememberPassphrase"));
  std::shared_ptr<BridgeManager> bridge = call.context().bridge;

  // The same value goes into the request and later into follow_with_bridge, so both judge
  // staleness against the start of this command.
  const std::uint64_t epoch = advance_account_epoch();
  AccountActionRequest request;
  request.operation = AccountOperation::login;
  request.email = std::move(email);
  request.passphrase = std::move(passphrase);
  request.gateway_url = std::move(gateway);
  request.remember_passphrase = remember;
  request.epoch = epoch;
  // The body owns its request and environment because it runs on another thread; it is mutable so
  // that the request, with its passphrase, can be moved on rather than copied.
  auto body = [request = std::move(request), environment = call.context().environment]() mutable {
    StatusOutcome status = run_account_action(std::move(request), environment);
    if (status) flush_with_stored_session();
    return status;
  };
  // The body's work blocks, so the coroutine waits here, and another account command may run
  // meanwhile. That is why the epoch is checked afterwards.
  StatusOutcome status = co_await run_body_on_pool<StatusOutcome>(std::move(body));
  co_return co_await follow_with_bridge(bridge, epoch, std::move(status),
                                        kSignInCancelledByNewerText,
                                        Readiness::signed_in_with_passphrase);
}

// Takes no arguments: e-mail, passphrase and gateway all come from the remembered record, and then
// the path is the same as for a typed sign-in.
asio::awaitable<CommandAnswer> client_login_remembered(CommandCall call) {
  std::shared_ptr<BridgeManager> bridge = call.context().bridge;
  const std::uint64_t epoch = advance_account_epoch();
  auto body = [epoch, environment = call.context().environment]() -> StatusOutcome {
    // The record is read inside the body, so this file access also happens on the pool. A read
    // error and an absent record are kept apart: the first gives its own error, the second the
    // text for no remembered account.
    VELMOR_ASSIGN_OR_RETURN(auto remembered, load_remembered_account());
    if (!remembered.has_value()) return err(std::string(kNoRememberedAccountText));
    AccountActionRequest request;
    request.operation = AccountOperation::login;
    request.email = std::string(remembered->email.view());
    // An empty remembered passphrase is not caught here; run_account_action refuses it as a
    // missing one.
    request.passphrase = std::move(remembered->passphrase);
    request.gateway_url = std::string(remembered->gateway_url.view());
    // Stays true so that signing in from the remembered record asks for it to be remembered again.
    request.remember_passphrase = true;
    request.epoch = epoch;
    StatusOutcome status = run_account_action(std::move(request), environment);
    if (status) flush_with_stored_session();
    return status;
  };
  StatusOutcome status = co_await run_body_on_pool<StatusOutcome>(std::move(body));
  co_return co_await follow_with_bridge(bridge, epoch, std::move(status),
                                        kSignInCancelledByNewerText,
                                        Readiness::signed_in_with_passphrase);
}

// Differs from sign-in in its optional pin and username, which may be null, and in the legal
// acceptance, which must be readable before the epoch is advanced.
asio::awaitable<CommandAnswer> client_register(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto email, args.text("email"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto passphrase, args.secret_text("passphrase"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto pin, args.secret_text_or_null("pin"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto gateway, args.text("gatewayUrl"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto remember, args.boolean("rememberPassphrase"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto username, args.text_or_null("username"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto acceptance_value, args.strict_member("legalAcceptance"));
  auto acceptance =
      read_legal_acceptance(acceptance_value.has_value() ? &*acceptance_value : nullptr);
  // This rejects only an acceptance that cannot be read. Whether it names the current terms and
  // has both flags set is decided later by run_account_action.
  if (!acceptance) co_return err(args.error("legalAcceptance"));
  std::shared_ptr<BridgeManager> bridge = call.context().bridge;

  const std::uint64_t epoch = advance_account_epoch();
  AccountActionRequest request;
  request.operation = AccountOperation::registration;
  request.email = std::move(email);
  request.passphrase = std::move(passphrase);
  request.pin = std::move(pin);
  request.gateway_url = std::move(gateway);
  request.remember_passphrase = remember;
  request.username = std::move(username);
  request.legal_acceptance = std::move(*acceptance);
  request.epoch = epoch;
  auto body = [request = std::move(request), environment = call.context().environment]() mutable {
    StatusOutcome status = run_account_action(std::move(request), environment);
    if (status) flush_with_stored_session();
    return status;
  };
  StatusOutcome status = co_await run_body_on_pool<StatusOutcome>(std::move(body));
  // A saved passphrase is not demanded here. A new account whose primary vault is still to be set
  // up is not ready either way, so its bridge is drained and deactivated.
  co_return co_await follow_with_bridge(bridge, epoch, std::move(status),
                                        kRegistrationCancelledText, Readiness::signed_in);
}

// Changes no account state, so it neither advances the epoch nor touches the bridge.
asio::awaitable<CommandAnswer> client_registration_availability(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto email, args.text("email"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto username, args.text("username"));
  // The default gateway of the environment is used; unlike sign-in, the page does not supply one.
  std::string gateway = default_gateway_of(call.context().environment);
  auto body = [email = std::move(email), username = std::move(username),
               gateway = std::move(gateway)]() -> CommandAnswer {
    auto reply = check_registration_availability(email, username, gateway);
    if (!reply) return err(reply.error().message());
    return CommandJson(std::move(*reply));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

// The order matters: advance the epoch, drain the bridge, sign out on the pool, then deactivate
// the bridge.
asio::awaitable<CommandAnswer> client_logout(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto all_devices, args.boolean("allDevices"));
  std::shared_ptr<BridgeManager> bridge = call.context().bridge;

  // A sign-in still running will find its epoch outdated and answer as cancelled instead of
  // activating the bridge again after this sign-out.
  advance_account_epoch();
  co_await drain_bridge(bridge);
  auto body = [all = all_devices]() -> CommandAnswer {
    auto result = sign_out_blocking(all);
    if (!result) return err(result.error().message());
    return CommandAnswer(CommandJson(serialize_logout_result(*result)));
  };
  CommandAnswer answer = co_await run_on_blocking_pool(std::move(body));
  // Runs whether or not the sign-out succeeded; the answer, error or result, is held until the
  // bridge is down.
  co_await deactivate_bridge(bridge);
  co_return answer;
}

// Needs only the default gateway, so it takes no arguments and does not load a session here.
asio::awaitable<CommandAnswer> client_deletion_status(CommandCall call) {
  auto body = [gateway = default_gateway_of(call.context().environment)]() -> CommandAnswer {
    auto status = fetch_deletion_status(gateway);
    if (!status) return err(status.error().message());
    return CommandJson(std::move(*status));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

// The passphrase may be null, and that absence is passed on as it is. The body is mutable so that
// the secret can be moved into the check.
asio::awaitable<CommandAnswer> client_check_admission(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto passphrase, args.secret_text_or_null("passphrase"));
  auto body = [passphrase = std::move(passphrase),
               environment = call.context().environment]() mutable -> CommandAnswer {
    return answer_client_status(check_admission_blocking(std::move(passphrase), environment));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

// The service is asked first, and local state is removed only after it has accepted. A refused or
// failed request therefore leaves the local sign-in and the bridge in place.
asio::awaitable<CommandAnswer> client_delete_account(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto passphrase, args.secret_text("passphrase"));
  std::shared_ptr<BridgeManager> bridge = call.context().bridge;

  const std::uint64_t epoch = advance_account_epoch();
  // Only the passphrase is captured; request_account_deletion loads the stored session itself.
  auto request = [passphrase = std::move(passphrase)]() mutable {
    return request_account_deletion(std::move(passphrase));
  };
  Result<nlohmann::ordered_json> reply =
      co_await run_body_on_pool<Result<nlohmann::ordered_json>>(std::move(request));
  if (!reply) co_return err(reply.error().message());
  // A newer account action keeps what it made of the local state and the bridge.
  if (account_epoch() != epoch) co_return answer_json(*reply);

  // The bridge is drained before the records it works with are deleted, and deactivated once they
  // are gone.
  co_await drain_bridge(bridge);
  // The epoch goes along because the drain above suspends: clean_up_after_deletion compares it
  // again while holding the session refresh lock, so a sign-in begun in the meantime keeps its
  // records.
  auto clean_up = [epoch] { return clean_up_after_deletion(epoch); };
  Status<> cleaned = co_await run_body_on_pool<Status<>>(std::move(clean_up));
  co_await deactivate_bridge(bridge);
  // The service has already accepted the deletion, so a local failure must not make the command
  // look failed. It is added to the reply as a warning instead.
  if (!cleaned) {
    (*reply)[kLocalWarningMember] =
        std::string(kCleanupNeedsRetryPrefix) + cleaned.error().message();
  }
  co_return answer_json(*reply);
}

// Runs as one blocking body and answers with the resulting status; this entry itself neither
// advances the epoch nor drives the bridge. Both passwords are moved into the body and on into the
// change, so no copy stays behind in the coroutine.
asio::awaitable<CommandAnswer> client_change_passphrase(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto old_password, args.secret_text("oldPassphrase"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto new_password, args.secret_text("newPassphrase"));
  auto body = [old_password = std::move(old_password), new_password = std::move(new_password),
               environment = call.context().environment]() mutable -> CommandAnswer {
    return answer_client_status(
        change_account_password(std::move(old_password), std::move(new_password), environment));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

}  // namespace

// Ties the names the page calls to the coroutines above. A new command in this file stays
// unreachable from outside until it has a row here, because the functions have internal linkage.
std::vector<CommandEntry> account_command_entries() {
  return {
      {"client_registration_availability", CommandRuns::pool, client_registration_availability,
       nullptr},
      {"client_register", CommandRuns::pool, client_register, nullptr},
      {"client_login", CommandRuns::pool, client_login, nullptr},
      {"client_login_remembered", CommandRuns::pool, client_login_remembered, nullptr},
      {"client_logout", CommandRuns::pool, client_logout, nullptr},
      {"client_deletion_status", CommandRuns::pool, client_deletion_status, nullptr},
      {"client_check_admission", CommandRuns::pool, client_check_admission, nullptr},
      {"client_delete_account", CommandRuns::pool, client_delete_account, nullptr},
      {"client_change_passphrase", CommandRuns::pool, client_change_passphrase, nullptr},
  };
}

}  // namespace velmor::app
