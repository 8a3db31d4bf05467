#pragma once
// Carries one MCP request of an assistant application to the service's MCP endpoint for one
// vault, and deals with every answer the service gives to it.
//
// Each attempt is one POST to `<gateway>/mcp?operation_id=<id>&vault_id=<vault>`, signed with the
// installation key over exactly that path and query and authorised with the session's current
// access token. Around the attempts:
// - before the first one, a renewed pair still unsaved is written back and a token whose
//   renewal time has come is renewed (neither can fail the call);
// - 401: the session is renewed once (for the token that was refused) and the post sent again;
// - 428 with "code":"PASSPHRASE_REQUIRED": from then on every attempt first posts the account
//   unlock for the vault; when the account cannot unlock it, the cached vault passphrase goes
//   with the MCP post, sealed, and without one the call ends with PassphraseRequired;
// - 503 with "queued":true: waited out 1000 + 4 x (last byte of the operation id) ms, 30 times;
// - 408, 5xx and transport failures share three retries after 250, 500 and 1000 ms;
// so at most 36 posts. Unsuccessful replies are read by `classify_service_error`. A reply too
// large to pass on is final.
//
// After a 428 the MCP post was refused; when the account unlock then fails by transport or a
// 5xx, the request was not carried out (ServiceUnavailable), unless an earlier post of the call
// may have been.
//
// No redirect is followed: a 3xx reply is classified like any other unexpected status, so the
// token, proofs and envelopes never go anywhere else.
//
// Cancelling the awaiting coroutine ends the call where it waits: a post in flight is dropped
// with its connection, a wait or a renewal ends, and every secret copy is wiped.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/bridge/forward_error.hpp"
#include "velmor/core/net/http_client.hpp"
#include "velmor/core/session/bridge_session.hpp"

namespace velmor {

// Names one forwarded operation on the service: the pipe request's 16-byte id.
using OperationId = std::array<std::uint8_t, 16>;

// Limits of each post (the MCP post and the account unlock).
struct ForwardLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds request{std::chrono::seconds(30)};  // the whole exchange
  // The longest reply text the caller can pass on. A reply over it, or one over the HTTP
  // client's own body limit, ends the call with Internal and is never posted again: the
  // service has answered, and a tool call it carried out must not run twice.
  std::size_t max_reply_bytes = std::numeric_limits<std::size_t>::max();
};

struct ForwardedReply {
  ForwardedReply() {}  // no aggregate, as ForwardError
  explicit ForwardedReply(SecretString text) : body(std::move(text)) {}

  // The reply body as UTF-8 text (decoded from the charset its content type names; bytes that
  // cannot be decoded become U+FFFD). None for a 202, whatever it carried.
  std::optional<SecretString> body;
};

// `payload` (the JSON-RPC request, posted unchanged), `session` and `client` are borrowed for
// the call. `app_id` is sent as X-Velmor-MCP-App-ID when given.
asio::awaitable<Result<ForwardedReply, ForwardError>> forward_bridge_request(
    HttpClient client, std::shared_ptr<BridgeSession> session,
    std::span<const std::uint8_t> payload, std::string vault_id, std::optional<std::string> app_id,
    OperationId operation_id, ForwardLimits limits = {});

// The operation id in its 36-character hyphenated lower-case form.
std::string operation_id_text(const OperationId& id);

}  // namespace velmor
