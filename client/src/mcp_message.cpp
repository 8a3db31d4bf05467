#include "velmor/client/mcp_message.hpp"

#include "velmor/base/random.hpp"
#include "velmor/core/bridge/retry_safe_request.hpp"
#include "velmor/ipc/messages.hpp"

namespace velmor::client {
namespace {

using nlohmann::ordered_json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;

// Who answers an error for one message object: a request (it has an `id` and a `method`).
void add_target(const nlohmann::json& message, ReplyTarget& target) {
  if (!message.is_object() || !message.contains("method")) return;
  auto id = message.find("id");
  if (id == message.end()) return;
  target.ids.push_back(*id);
}

std::string plain_error_line(int code, std::string_view message) {
  ordered_json reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = nullptr;
  reply["error"] = {{"code", code}, {"message", message}};
  return reply.dump();
}

ordered_json error_member(const ipc::PublicIpcError& error) {
  ordered_json data;
  data["code"] = ipc::public_ipc_error_code_name(error.code);
  data["message"] = error.message;
  data["retryable"] = error.retryable;
  data["action"] = error.action ? ordered_json(*error.action) : ordered_json(nullptr);
  data["correlation_id"] = error.correlation_id;
  ordered_json member;
  member["code"] = json_rpc_error_code(error.code);
  member["message"] = error.message;
  member["data"] = std::move(data);
  return member;
}

ipc::PublicIpcError local_error(ipc::PublicIpcErrorCode code, std::string message,
                                std::string action, bool retryable) {
  ipc::PublicIpcError error;
  error.code = code;
  error.message = std::move(message);
  error.action = std::move(action);
  error.retryable = retryable;
  error.correlation_id = random_uuid_v4();
  return error;
}

// Bytes the peer could not read as a line of its own.
bool holds_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::variant<OutgoingMessage, LocalAnswer> read_mcp_line(std::string line, bool truncated) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!truncated && line.find_first_not_of(" \t") == std::string::npos) return LocalAnswer{};
  if (truncated) {
    // Too long to read even its id: the error can only go to id null.
    return LocalAnswer{error_reply(ReplyTarget{false, {nullptr}}, too_large_error())};
  }
  const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return LocalAnswer{plain_error_line(kParseError, "Parse error")};
  if (!parsed.is_object() && !(parsed.is_array() && !parsed.empty())) {
    return LocalAnswer{plain_error_line(kInvalidRequest, "Invalid Request")};
  }
  OutgoingMessage out;
  if (parsed.is_array()) {
    out.target.batch = true;
    for (const auto& element : parsed) add_target(element, out.target);
  } else {
    add_target(parsed, out.target);
  }
  if (line.size() > ipc::kMaxPayloadLen)
    return LocalAnswer{error_reply(out.target, too_large_error())};
  out.retry_safe = is_retry_safe_mcp_payload(parsed);
  out.text = std::move(line);
  return out;
}

int json_rpc_error_code(ipc::PublicIpcErrorCode code) {
  return -32001 - static_cast<int>(code);
}

std::optional<std::string> error_reply(const ReplyTarget& target,
                                       const ipc::PublicIpcError& error) {
  if (target.ids.empty()) return std::nullopt;
  const ordered_json member = error_member(error);
  auto one = [&](const nlohmann::json& id) {
    ordered_json reply;
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["error"] = member;
    return reply;
  };
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  if (!target.batch) return one(target.ids.front()).dump(-1, ' ', false, kReplace);
  ordered_json batch = ordered_json::array();
  for (const auto& id : target.ids) batch.push_back(one(id));
  return batch.dump(-1, ' ', false, kReplace);
}

std::optional<std::string> response_line(std::string_view body, const ReplyTarget& target) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  if (!holds_line_break(body)) {
    if (nlohmann::json::accept(body)) return std::string(body);
  } else {
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) return parsed.dump();
  }
  return error_reply(target, ipc::new_public_ipc_error(ipc::PublicIpcErrorCode::INTERNAL));
}

ipc::PublicIpcError not_running_error() {
  return local_error(ipc::PublicIpcErrorCode::APP_CLOSED,
                     "Velmorix is not running. Start Velmorix and try again.", "Start Velmorix.",
                     true);
}

ipc::PublicIpcError untrusted_switchboard_error() {
  return local_error(ipc::PublicIpcErrorCode::APP_CLOSED,
                     "The program at Velmorix's local address could not prove that it is "
                     "Velmorix, so nothing was sent to it.",
                     "Quit and restart Velmorix, then try again.", false);
}

ipc::PublicIpcError too_large_error() {
  return local_error(ipc::PublicIpcErrorCode::INVALID_REQUEST,
                     "This request is larger than Velmorix accepts (16 MiB) and was not sent.",
                     "Send a smaller request.", false);
}

}  // namespace velmor::client
