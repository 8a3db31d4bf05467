// velmor-harness forward --vault V [--app-id A] [--operation-id UUID] [--http-timeout-ms N]
//   Payload on stdin; one forwarded MCP request with a bridge session built from the stored
//   sign-in. Prints {"ok":true,"body":TEXT|null} or {"ok":false,"kind":K,"request_id":ID|null}.
// velmor-harness classify --status N
//   Reply body on stdin; prints {"kind":K,"request_id":ID|null}.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "harness_command.hpp"
#include "velmor/base/hex.hpp"
#include "velmor/base/random.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/bridge/classify_service_error.hpp"
#include "velmor/core/bridge/forward_bridge_request.hpp"
#include "velmor/core/records/stored_session.hpp"

namespace velmor::harness {
namespace {

// The 16 bytes of a hyphenated UUID text (hex of either case).
std::optional<OperationId> parse_operation_id(std::string_view text) {
  // 32 hex digits and 4 hyphens make 36 characters; braces or a missing hyphen change the length
  // and are refused here.
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison covers both mistakes: a hyphen missing at 8, 13, 18 or 23, and a hyphen
    // anywhere else. A digit at index 8 gives true against false and is refused.
    if (dash != (text[i] == '-')) return std::nullopt;
    if (!dash) digits.push_back(text[i]);
  }
  // Non-hex characters are caught by the decoder, not the loop. The size check guards the copy
  // into the fixed-size id. Version and variant bits are not looked at.
  auto bytes = hex_decode(digits);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  OperationId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// An absent text becomes JSON null, so the key is still printed; an empty text stays an empty
// string.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Trouble before the request goes to stderr with exit 1. Once the request has been tried, its
// failure is a result too: it is printed on stdout with exit 0, so callers must read the ok
// member.
int forward_command(const Args& args) {
  const std::string vault = args.require("vault");
  const std::string id_text = args.get("operation-id").value_or(random_uuid_v4());
  auto operation_id = parse_operation_id(id_text);
  if (!operation_id) return fail("--operation-id must be a UUID: " + id_text);
  ForwardLimits limits;
  if (auto ms = args.get("http-timeout-ms")) {
    limits.request = std::chrono::milliseconds(std::stoll(*ms));
    // Keeps the connect limit within the whole request's: with 200 ms asked for, a longer connect
    // limit drops to 200, and a shorter one stays.
    limits.connect = std::min(limits.connect, limits.request);
  }
  const std::string payload = read_stdin();

  auto loaded = load_stored_credentials();
  if (!loaded) return fail(loaded.error().message());
  if (!*loaded) return fail("Sign in first");
  auto session = bridge_session_from_stored(**loaded);
  if (!session) return fail(session.error().message());

  Runtime runtime;
  HttpClient client;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                            payload.size());
  // Blocks until the request has finished, so the client, session and payload view on this stack
  // outlive the coroutine that uses them.
  auto result = runtime.block_on(forward_bridge_request(client, *session, bytes, vault,
                                                        args.get("app-id"), *operation_id, limits));
  nlohmann::ordered_json line;
  if (result) {
    line["ok"] = true;
    // A reply without a body prints null, which stays distinct from an empty body, printed as an
    // empty string.
    line["body"] = result->body ? nlohmann::ordered_json(std::string(result->body->view()))
                                : nlohmann::ordered_json(nullptr);
  } else {
    line["ok"] = false;
    line["kind"] = std::string(forward_error_kind_name(result.error().kind));
    line["request_id"] = optional_text(result.error().request_id);
  }
  std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

// Classifies a status and a body from stdin without any network or sign-in.
int classify_command(const Args& args) {
  const long status = std::stol(args.require("status"));
  // Checked before the narrowing cast, which would otherwise wrap: 65736 would be classified as
  // 200.
  if (status < 0 || status > 0xFFFF) return fail("--status must be 0 to 65535");
  const ForwardError e = classify_service_error(static_cast<std::uint16_t>(status), read_stdin());
  nlohmann::ordered_json line;
  line["kind"] = std::string(forward_error_kind_name(e.kind));
  line["request_id"] = optional_text(e.request_id);
  std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

HarnessCommand forward_cmd("forward",
                           "forward --vault V [--app-id A] [--operation-id UUID] "
                           "[--http-timeout-ms N]  (payload on stdin)",
                           forward_command);
HarnessCommand classify_cmd("classify", "classify --status N  (body on stdin)", classify_command);

}  // namespace
}  // namespace velmor::harness
