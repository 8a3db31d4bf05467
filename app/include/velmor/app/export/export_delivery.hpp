#pragma once
// The export delivered by e-mail: a delivery request opened with the account password, one
// upload of a sealed secret for each vault the service still expects, then the finish request.

#include <nlohmann/json.hpp>
#include <string_view>

#include "velmor/app/client/service_http_client.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/records/vault_passphrase_map.hpp"

namespace velmor::app {

inline constexpr std::string_view kExportDeliveryVaultLabel =
    "POST /api/v1/account/export-delivery/vault";

// One upload for `vault_id` of delivery request `request_id` (both put into the path as the
// service gave them): the vault's entry in `vault_passphrases` when it has one (even empty),
// else the session's account auth secret, sealed. The outer error is a choice, sealing or
// building failure: nothing was sent.
Result<ServiceReply> upload_vault_for_delivery(const StoredCredentials& session,
                                               std::string_view request_id,
                                               std::string_view vault_id,
                                               const VaultPassphraseMap& vault_passphrases);

// The body of `client_request_email_export`: the service's reply to the open request when it is
// not an object with the status "uploading", else its reply to the finish request. The ids that
// go into paths are checked before any upload: a delivery id of 1 to 128 letters, digits, `_`
// or `-`, and pending vault ids of `vlt_` and a UUID (hyphenated or plain); anything else is
// "The server returned an invalid export request.".
Result<nlohmann::json> request_email_export(const SecretString& passphrase,
                                            const VaultPassphraseMap& vault_passphrases);

}  // namespace velmor::app
