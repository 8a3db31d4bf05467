#include "velmor/client/mcp_message.hpp"

#include <cstddef>
#include <utility>

#include "velmor/base/random.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/core/bridge/retry_safe_request.hpp"
#include "velmor/ipc/messages.hpp"

namespace velmor::client {
namespace {

using nlohmann::ordered_json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;

// What the adapter needs of a message, read without building it: whether it is an object or a
// batch, and of each message object its `id` (when it has a `method` too, it is a request that an
// error answers) and its `method`. Everything is still checked as JSON on the way.
class MessageOutline : public nlohmann::json_sax<nlohmann::json> {
 public:
  struct Member {
    std::optional<nlohmann::json> id;
    std::optional<std::string> method;  // a string `method`
    bool has_method = false;
  };

  bool top_object = false;
  bool top_array = false;
  std::size_t top_elements = 0;
  std::vector<Member> members;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override {
    if (in_member() && key_ == Key::method) members.back().method = v;
    return scalar(v);
  }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool key(string_t& k) override {
    key_ = Key::other;
    if (in_member_object()) {
      if (k == "id") key_ = Key::id;
      if (k == "method") {
        key_ = Key::method;
        members.back().has_method = true;
      }
    }
    return true;
  }
  bool start_object(std::size_t) override {
    open(true);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open(false);
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Key { none, id, method, other };

  // The depth at which a message object's members are: 1 for a single message, 2 in a batch.
  std::size_t member_depth() const { return top_array ? 2 : 1; }
  bool in_member_object() const { return depth_ == member_depth() && member_open_; }
  bool in_member() const { return in_member_object(); }

  template <class V>
  bool scalar(V&& v) {
    if (depth_ == 0) return true;  // a bare value: neither object nor batch
    if (depth_ == 1 && top_array) ++top_elements;
    if (in_member() && key_ == Key::id) members.back().id = nlohmann::json(std::forward<V>(v));
    key_ = Key::none;
    return true;
  }
  void open(bool object) {
    if (depth_ == 0) {
      top_object = object;
      top_array = !object;
    } else if (depth_ == 1 && top_array) {
      ++top_elements;
    } else if (in_member() && key_ == Key::id) {
      members.back().id = nullptr;  // an id that is no id: the error goes to id null
    }
    ++depth_;
    key_ = Key::none;
    if (object && depth_ == member_depth()) {
      members.emplace_back();
      member_open_ = true;
    }
  }
  bool close() {
    if (depth_ == member_depth()) member_open_ = false;
    --depth_;
    key_ = Key::none;
    return true;
  }

  std::size_t depth_ = 0;
  bool member_open_ = false;
  Key key_ = Key::none;
};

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
  // Two searches of one byte each: find_first_of would search the set once per byte of text.
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

}  // namespace

std::variant<OutgoingMessage, LocalAnswer> read_mcp_line(std::string line, bool truncated) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!truncated && line.find_first_not_of(" \t") == std::string::npos) return LocalAnswer{};
  if (truncated) {
    // Too long to read even its id: the error can only go to id null.
    return LocalAnswer{error_reply(ReplyTarget{false, {nullptr}}, too_large_error())};
  }
  MessageOutline outline;
  if (!nlohmann::json::sax_parse(line, &outline, nlohmann::json::input_format_t::json, true)) {
    return LocalAnswer{plain_error_line(kParseError, "Parse error")};
  }
  if (!outline.top_object && !(outline.top_array && outline.top_elements > 0)) {
    return LocalAnswer{plain_error_line(kInvalidRequest, "Invalid Request")};
  }
  OutgoingMessage out;
  out.target.batch = outline.top_array;
  // Retry-safe: one message, or a non-empty batch of only such messages, whose `method` is safe.
  bool retry_safe = outline.members.size() == (outline.top_array ? outline.top_elements : 1);
  for (const auto& member : outline.members) {
    if (member.has_method && member.id) out.target.ids.push_back(*member.id);
    retry_safe = retry_safe && member.method &&
                 is_retry_safe_mcp_method(nlohmann::json{{"method", *member.method}});
  }
  if (line.size() > ipc::kMaxPayloadLen) {
    return LocalAnswer{error_reply(out.target, too_large_error())};
  }
  out.retry_safe = retry_safe;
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
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  // The switchboard proved itself, and the bridge hands on the service's JSON text: a body of one
  // line that is framed as an object or a batch and is UTF-8 is written as it came, without a
  // second pass of the JSON reader over it. Anything else is read, and written compactly.
  const auto last = body.find_last_not_of(" \t\r\n");
  const bool framed =
      (body[first] == '{' && body[last] == '}') || (body[first] == '[' && body[last] == ']');
  if (framed && !holds_line_break(body) && is_valid_utf8(body)) return std::string(body);
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) return parsed.dump();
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
