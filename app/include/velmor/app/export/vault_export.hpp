#pragma once
// The readable export of one vault, saved through a save dialog that names the vault and offers
// a file name of its own ("velmor-vault-export-research.json"). The request proves access to the
// vault with one sealed secret: the vault's own password, or the session's account auth secret
// when the page left it blank.

#include <string>
#include <string_view>

#include "velmor/app/client/service_http_client.hpp"
#include "velmor/app/export/save_export_file.hpp"
#include "velmor/app/status/client_status.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kVaultExportFilePrefix = "velmor-vault-export-";
inline constexpr std::string_view kVaultExportLabel = "GET /api/v1/vault/export";

// One GET of the export carrying the target vault and the sealed secret (the vault's password
// when `passphrase` is not empty or the session has no account auth secret, else that secret).
// The outer error is a sealing or building failure: nothing was sent.
Result<ServiceReply> fetch_vault_export(const StoredCredentials& session, std::string_view vault_id,
                                        const SecretString& passphrase);

// What the save dialog of one vault's export shows: its title, "Save Velmor export of {name}",
// and its file name, "velmor-vault-export-{alias}.json" with every character of the alias other
// than ASCII letters, digits, '-', '_' and '.' as '-' (at most 64 of them; a name without an
// alias is the vault id's). Without a summary (the list could not be read) both name the id.
struct VaultExportNaming {
  std::string title;
  std::string default_name;
};
VaultExportNaming vault_export_naming(std::string_view vault_id, const ClientVaultSummary* summary);

// The body of `client_export_vault`: `vault_id` must be a vault id; a 401 renews the session
// once and repeats with a newly sealed secret. The reply body, at most 10,485,760 bytes, is
// saved as UTF-8 text (ill-formed sequences replaced). The vault's name and alias come from the
// account's vault list, read once the export has arrived.
ExportSaveOutcome export_vault(const ExportSaveDialog& save, std::string_view vault_id,
                               const SecretString& passphrase);

}  // namespace velmor::app
