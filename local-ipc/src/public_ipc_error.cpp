/*
 * Maps each public error code to a fixed name, message, action and retry flag, held in one
 * constant table. Lookups by code use the enum's numeric value as the row index, while the lookup
 * by name scans the rows. Building an error copies the row's texts into strings and adds a new
 * correlation id. Nothing here changes after start, so the table needs no locking.
 */
#include "velmor/ipc/public_ipc_error.hpp"

#include <array>

#include "velmor/base/random.hpp"

namespace velmor::ipc {
namespace {

struct CodeRow {
  PublicIpcErrorCode code;
  std::string_view name;
  std::string_view message;
  std::string_view action;
  // True for SERVER_UNREACHABLE, LOCAL_BUSY and REQUEST_TIMEOUT. OUTCOME_UNKNOWN stays false
  // because the request may already have completed, and a repeat could write twice.
  bool retryable;
};

// A row's position must equal the numeric value of its code, since `row_of` indexes without
// comparing `code`: SIGNED_OUT sits at index 1, so its value must be 1. Adding or moving an
// enumerator means doing the same here.
constexpr std::array<CodeRow, 12> kRows{{
    {PublicIpcErrorCode::APP_CLOSED, "APP_CLOSED", "", "", false},
    {PublicIpcErrorCode::SIGNED_OUT, "SIGNED_OUT", "Velmor is signed out on this computer.",
     "Open Velmorix and sign in.", false},
    {PublicIpcErrorCode::SERVER_UNREACHABLE, "SERVER_UNREACHABLE",
     "Velmor cannot reach its server right now.", "Check the connection and try again.", true},
    {PublicIpcErrorCode::ACCOUNT_SUSPENDED, "ACCOUNT_SUSPENDED",
     "This Velmor account is suspended.", "Open Velmorix for account details.", false},
    {PublicIpcErrorCode::PASSPHRASE_REQUIRED, "PASSPHRASE_REQUIRED",
     "This vault is locked on this computer.", "Open Velmorix and unlock the vault.", false},
    {PublicIpcErrorCode::LOCAL_BUSY, "LOCAL_BUSY",
     "Velmor is handling too many local requests right now.", "Try again in a moment.", true},
    {PublicIpcErrorCode::PROTOCOL_MISMATCH, "PROTOCOL_MISMATCH",
     "The Velmor adapter and desktop app versions are incompatible.",
     "Update or reinstall Velmorix.", false},
    {PublicIpcErrorCode::CONFIG_REQUIRED, "CONFIG_REQUIRED",
     "This AI application's Velmor connection config is outdated.",
     "Copy and paste a fresh config from Velmorix's MCP Config screen.", false},
    {PublicIpcErrorCode::INVALID_REQUEST, "INVALID_REQUEST", "The local MCP request was invalid.",
     "Restart the connected AI application.", false},
    {PublicIpcErrorCode::REQUEST_TIMEOUT, "REQUEST_TIMEOUT",
     "Velmor did not begin this request in time.", "Try the request again.", true},
    {PublicIpcErrorCode::OUTCOME_UNKNOWN, "OUTCOME_UNKNOWN",
     "Velmor lost confirmation after this request may have completed.",
     "Do not repeat a write automatically. Check the vault in Velmorix first.", false},
    {PublicIpcErrorCode::INTERNAL, "INTERNAL", "Velmor could not complete this request.",
     "Report the correlation id in Velmorix before repeating a write.", false},
}};

const CodeRow& row_of(PublicIpcErrorCode code) {
  return kRows[static_cast<std::size_t>(code)];
}

}  // namespace

std::string_view public_ipc_error_code_name(PublicIpcErrorCode code) {
  return row_of(code).name;
}

// The match is exact and case-sensitive; an empty or unknown name gives nullopt.
std::optional<PublicIpcErrorCode> public_ipc_error_code_from_name(std::string_view name) {
  for (const CodeRow& row : kRows) {
    if (row.name == name) return row.code;
  }
  return std::nullopt;
}

PublicIpcError new_public_ipc_error(PublicIpcErrorCode code) {
  // The APP_CLOSED row has no message or action to show. Swapping the code before the lookup makes
  // the code, texts and retry flag all come from the INTERNAL row.
  if (code == PublicIpcErrorCode::APP_CLOSED) code = PublicIpcErrorCode::INTERNAL;
  const CodeRow& row = row_of(code);
  PublicIpcError error;
  error.code = code;
  error.message = std::string(row.message);
  error.action = std::string(row.action);
  error.retryable = row.retryable;
  error.correlation_id = random_uuid_v4();
  return error;
}

}  // namespace velmor::ipc
