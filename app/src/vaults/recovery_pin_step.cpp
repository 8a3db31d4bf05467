/*
 * Checks the form of a recovery PIN, and makes sure an account has one by either setting the given
 * PIN or verifying it.
 */
#include "velmor/app/vaults/recovery_pin_step.hpp"

#include <algorithm>

#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {

bool is_recovery_pin_form(std::string_view pin) {
  // Lengths 4 and 10 both pass, while 3 and 11 fail.
  if (pin.size() < 4 || pin.size() > 10) return false;
  return std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status<> ensure_recovery_pin(const StoredCredentials& session, std::string_view pin) {
  auto account = authenticated_get_json(session, endpoints::kMe);
  if (!account) return err(std::move(account).error());
  return ensure_recovery_pin(session, *account, pin);
}

Status<> ensure_recovery_pin(const StoredCredentials& session, const nlohmann::json& account,
                             std::string_view pin) {
  // Only a flag that is present, boolean and true leads to verification. Every other shape, a
  // reply that is not an object included, leads to setting the PIN.
  auto has_pin = account.is_object() ? account.find("has_passcode") : account.end();
  if (has_pin == account.end() || !has_pin->is_boolean() || !has_pin->get<bool>()) {
    return set_recovery_pin_request(session, pin);
  }
  auto valid = verify_recovery_pin(session, pin);
  if (!valid) return err(std::move(valid).error());
  // A request that failed has returned its own error above; this is a completed check that
  // answered no.
  if (!*valid) return err(ClientError(std::string(kRecoveryPinRejectedText)));
  return {};
}

}  // namespace velmor::app
