#pragma once
// The account export: the service's account export fetched page by page, joined into one
// document and saved through the save dialog as "velmor-account-export.json".

#include <nlohmann/json.hpp>
#include <string_view>

#include "velmor/app/export/save_export_file.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::app {

inline constexpr std::string_view kAccountExportFileName = "velmor-account-export.json";
inline constexpr std::string_view kAccountExportFormat = "velmor-account-export-pages-v1";

// Every page, in order: each request posts {as_of, offset, passphrase}; the first `as_of` that
// a page gives (not null) is sent back from then on; "/pagination/next_offset" continues the
// export while it is an unsigned integer, and must rise. "Sign in first." without a session.
Result<nlohmann::json> fetch_account_export_pages(const SecretString& passphrase);

// The file: {"format", "pages", "readme"}, two spaces of indent, no final newline.
Result<SecretString> account_export_document(const nlohmann::json& pages);

// The body of `client_export_account`.
ExportSaveOutcome export_account(const ExportSaveDialog& save, const SecretString& passphrase);

}  // namespace velmor::app
