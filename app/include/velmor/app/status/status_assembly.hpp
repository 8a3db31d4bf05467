#pragma once
// Turns what a status refresh or an account action gathered into one ClientStatus: the account
// record's rights and limits, the vault limit applied to the vault list, the routing state
// brought into line with the vaults that may be used, the route id of every known assistant
// application and the adapter's readiness. It fails only on the routing state.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/status/active_release_check.hpp"
#include "velmor/app/status/client_status.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/routing/switchboard_secret_source.hpp"

namespace velmor::app {

inline constexpr std::string_view kRoutingRestoreFailedText =
    "Saved app connections could not be restored. Your vault data has not been changed.";
inline constexpr std::string_view kRoutingAuthenticationFailedText =
    "Local MCP routing state could not be authenticated. Vault routing is disabled until the "
    "local routing state is repaired.";
inline constexpr std::string_view kRoutingUpdateFailedText =
    "Local MCP routing state could not be updated. Vault routing is disabled until the local "
    "routing state is repaired.";

struct StatusInputs {
  std::optional<VaultAdmission> admission;  // only a queued outcome shows
  std::string gateway_url;
  std::vector<ClientVaultSummary> vaults;
  std::vector<ClientUserMessage> messages;
  std::string server_error;
  std::string update_error;
  std::optional<StoredCredentials> credentials;
  std::optional<RememberedAccount> remembered;
  std::optional<OfferedRelease> release;
  std::optional<nlohmann::json> account;  // the /api/v1/me reply
  // The account record could not be read because the service is out of reach, not because it
  // refused the stored session: the user counts as signed in (with the stored e-mail address).
  bool session_kept_offline = false;
  bool server_ok = false;
  bool primary_vault_setup_required = false;
};

// Consumes `inputs`; the credentials and the remembered account are wiped on every path.
Result<ClientStatus> assemble_client_status(StatusInputs inputs,
                                            const SwitchboardSecretSource& switchboard_secret);

// The saturated byte of a count or limit: negative values give 0, values above 255 give 255.
std::uint8_t saturate_to_byte(std::int64_t value);

// Saves the record as the stored sign-in; the save error's text on failure.
Result<void> persist_credentials(const StoredCredentials& credentials);
void set_credentials_gateway_url(StoredCredentials& credentials, std::string_view gateway_url);

}  // namespace velmor::app
