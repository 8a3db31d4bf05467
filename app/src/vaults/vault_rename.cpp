/*
 * Renames a vault with one PATCH request under the stored sign-in and then collects a new client
 * status, blocking the calling thread throughout.
 */
#include "velmor/app/vaults/vault_rename.hpp"

#include "velmor/app/client/service_call.hpp"
#include "velmor/app/vaults/vault_request.hpp"
#include "velmor/app/vaults/vault_session.hpp"
#include "velmor/base/json_string.hpp"

namespace velmor::app {

Result<ClientStatus> rename_vault_blocking(std::string_view vault_id, std::string_view display_name,
                                           const StatusEnvironment& environment) {
  VELMOR_RETURN_IF_ERROR(check_vault_id(vault_id));
  {
    // The block ends the life of the loaded credentials before the status is collected; a failed
    // request returns from inside it.
    VELMOR_ASSIGN_OR_RETURN(StoredCredentials session,
                            load_session_for_vault_command(kSignInBeforeRenameText));
    VELMOR_RETURN_IF_ERROR(reply_status(send_service_call(
        ServiceCall::session_proved("PATCH", vault_path(vault_id), session, Sending::once)
            .json_body(secret_json_object({{"display_name", display_name}})))));
  }
  return collect_client_status(std::nullopt, environment);
}

}  // namespace velmor::app
