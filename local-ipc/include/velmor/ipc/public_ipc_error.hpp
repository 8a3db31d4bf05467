#pragma once
// The error object that an adapter receives, inside an Error frame, for a request that could not
// be served. Its texts are written for the user of the AI application; `retryable` tells the
// adapter whether repeating the request automatically is safe.

#include <optional>
#include <string>
#include <string_view>

namespace velmor::ipc {

// The wire text of each code is its name; the order is the code set's.
enum class PublicIpcErrorCode {
  APP_CLOSED,
  SIGNED_OUT,
  SERVER_UNREACHABLE,
  ACCOUNT_SUSPENDED,
  PASSPHRASE_REQUIRED,
  LOCAL_BUSY,
  PROTOCOL_MISMATCH,
  CONFIG_REQUIRED,
  INVALID_REQUEST,
  REQUEST_TIMEOUT,
  OUTCOME_UNKNOWN,
  INTERNAL,
};

struct PublicIpcError {
  PublicIpcErrorCode code = PublicIpcErrorCode::INTERNAL;
  std::string message;
  bool retryable = false;
  std::optional<std::string> action;  // written as nil when absent
  std::string correlation_id;         // always present
};

std::string_view public_ipc_error_code_name(PublicIpcErrorCode code);
std::optional<PublicIpcErrorCode> public_ipc_error_code_from_name(std::string_view name);

// A new error with the code's fixed texts and flag and a fresh random correlation id (UUID v4).
// `APP_CLOSED` has no texts of its own: it is never built by this client, and asking for it
// gives the `INTERNAL` error.
PublicIpcError new_public_ipc_error(PublicIpcErrorCode code);

}  // namespace velmor::ipc
