#pragma once
// One line of the assistant's standard input as the adapter sees it: a JSON-RPC message to send
// on, with what an error answer to it needs (its ids) and whether it may be sent twice; or a
// line the adapter answers itself. And the JSON-RPC error replies the adapter writes, in the
// implementation-defined server range: -32001 - the public error code's place in the code set
// (APP_CLOSED -32001 ... INTERNAL -32012).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmor/ipc/public_ipc_error.hpp"

namespace velmor::client {

// Whom an error answers: nobody (a notification, or a reply of the assistant), one request, or
// the requests of a batch, which are answered with one batch.
struct ReplyTarget {
  bool batch = false;
  std::vector<nlohmann::json> ids;
};

struct OutgoingMessage {
  std::string text;  // the line as it came, sent unchanged
  ReplyTarget target;
  bool retry_safe = false;
};

// A reply line the adapter writes itself, or nothing to write.
struct LocalAnswer {
  std::optional<std::string> line;
};

// Reads one line (without its line break). `truncated`: the line ran past what the reader keeps.
std::variant<OutgoingMessage, LocalAnswer> read_mcp_line(std::string line, bool truncated);

// The JSON-RPC server-range code of a public error code.
int json_rpc_error_code(ipc::PublicIpcErrorCode code);

// The reply to `target` for `error` (its text as the message, its members as the data); none
// when nobody is to be answered.
std::optional<std::string> error_reply(const ReplyTarget& target, const ipc::PublicIpcError& error);

// The answer line for a Response body: the body as it came when it is one line of UTF-8 framed as
// an object or a batch, else its compact form; none for an empty body. A body that is not JSON
// gets the INTERNAL error.
std::optional<std::string> response_line(std::string_view body, const ReplyTarget& target);

// The errors the adapter makes itself.
ipc::PublicIpcError not_running_error();
ipc::PublicIpcError untrusted_switchboard_error();
ipc::PublicIpcError too_large_error();

}  // namespace velmor::client
