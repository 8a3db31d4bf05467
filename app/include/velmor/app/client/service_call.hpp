#pragma once
// One request to the service as a value, and the one place that sends it.
//
// A call names its method and path (the paths of service_endpoints.hpp), who it proves and how
// it is sent:
//   - nobody: the body is its capability, or the service asks nothing of the sender;
//   - an installation key: the four proof headers for a session family (kUnboundSessionFamily
//     before a session exists; the refresh token's family for the token renewal);
//   - the session: `authorization: Bearer <access token>`, then the four proof headers signed
//     over the method, the path, the body and the access token's session family.
// A session call is sent in one of the service contract's two ways, named where it is made:
// once (no busy gate, no renewal, no repetition), or gated (the path's busy gate first, a 429's
// retry-after becomes the path's wait, and a 401 renews the session once and repeats the
// request once). Calls without a session are sent once.
//
// The extra headers (the target vault, sealed secrets, the JSON content type) follow the proof
// headers in the order the call adds them. Every call goes to the gateway with the shared client's
// settings (new_service_request). The body lives in wiped memory.
//
// The reply is read by the reader the caller names: the reply ignored (status), a JSON value,
// an ordered JSON value, its text, or a JSON value with the "may have reached the service"
// outcome of a failed POST.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/app/client/service_http_client.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/crypto/installation_proof.hpp"

namespace velmor {
struct StoredCredentials;
class InstallationKey;
}  // namespace velmor

namespace velmor::app {

// The two ways of sending a session call.
enum class Sending { once, gated };

class ServiceCall {
 public:
  // Nobody proves it; sent once to `gateway_url`.
  static ServiceCall unproved(std::string_view method, std::string_view path,
                              std::string_view gateway_url);
  // `key` proves it for `session_family` over `body` (compact JSON in wiped memory, sent with
  // the JSON content type after the proof headers); sent once to `gateway_url`. Signed here, so
  // the key may be dropped once this returns; fails with the signing step's text.
  static Result<ServiceCall> installation_proved(std::string_view method, std::string_view path,
                                                 std::string_view gateway_url,
                                                 const InstallationKey& key,
                                                 std::string_view session_family,
                                                 SecretString body);
  // The session proves it, at its gateway; `session` must outlive the call.
  static ServiceCall session_proved(std::string_view method, std::string_view path,
                                    const StoredCredentials& session, Sending sending);

  ServiceCall(ServiceCall&&) noexcept = default;
  ServiceCall& operator=(ServiceCall&&) noexcept = default;

  // The body, already written as compact JSON in wiped memory; the JSON content type header
  // goes here, after the headers added so far.
  ServiceCall& json_body(SecretString body) &;
  ServiceCall&& json_body(SecretString body) && { return std::move(json_body(std::move(body))); }
  // An extra header, after those added so far.
  ServiceCall& header(std::string_view name, std::string_view value) &;
  ServiceCall&& header(std::string_view name, std::string_view value) && {
    return std::move(header(name, value));
  }
  ServiceCall& header(HttpHeader header) &;

  Sending sending() const { return sending_; }
  std::string_view path() const { return path_; }
  // The session of a session call, else null.
  const StoredCredentials* session() const { return session_; }

  // The request ready to send, proved by `session` for a session call (the call's own, or its
  // renewal). Fails with the signing step's text; nothing is sent then.
  Result<HttpRequest> request(const StoredCredentials* session) const;

 private:
  enum class Proof { nobody, installation, session };
  ServiceCall(Proof proof, std::string_view method, std::string_view path);

  Proof proof_;
  Sending sending_ = Sending::once;
  std::string method_;
  std::string path_;
  std::string gateway_url_;
  std::optional<InstallationProof> installation_proof_;
  const StoredCredentials* session_ = nullptr;
  std::optional<SecretString> body_;
  std::vector<HttpHeader> headers_;
};

// The session's proof over a request of `method` for `path` with `body`, signed for the access
// token's session family, for callers that set the headers themselves.
Result<InstallationProof> sign_session_proof(const StoredCredentials& session,
                                             std::string_view method, std::string_view path,
                                             std::span<const std::uint8_t> body);

// Sends `call` in its way. The outer error: the request could not be built, the busy gate
// refused it, or the renewal after a 401 failed (nothing reached the service, or the service
// refused before acting); otherwise the last attempt's reply or failure.
Result<ServiceReply> send_service_call(const ServiceCall& call);

// ---- reading the reply ----

// The successful reply itself, for callers with readers of their own; else
// describe_api_error's text.
Result<HttpResponse> reply_response(Result<ServiceReply> sent);

// Nothing, or describe_api_error's text; the reply is not read.
Status<> reply_status(Result<ServiceReply> sent);

// What a blank reply (nothing but white space) reads as.
enum class BlankReply { invalid_json, empty_object };

// What a reply nesting more than kMaxJsonDepth arrays and objects fails with.
inline constexpr std::string_view kReplyNestedTooDeeplyText =
    "invalid JSON in the service's reply: nested deeper than 256 levels";

// The reply as one JSON value: at most 10 MiB of UTF-8 nesting at most kMaxJsonDepth arrays and
// objects (kReplyNestedTooDeeplyText past it, refused before anything is built), else
// json_parse_error_text's text when it is not JSON.
Result<nlohmann::json> reply_json(Result<ServiceReply> sent,
                                  BlankReply blank = BlankReply::invalid_json);
// The same, with the members in the reply's order.
Result<nlohmann::ordered_json> reply_ordered_json(Result<ServiceReply> sent);
// The reply's text (at most 10 MiB of UTF-8, unparsed).
Result<std::string> reply_text(Result<ServiceReply> sent);
// The same in wiped memory, for replies carrying tokens.
Result<SecretString> reply_secret_text(Result<ServiceReply> sent);

// A failed POST that also says whether the service may have acted on it: the request may have
// reached the service and its answer was lost (a time-out or an interrupted transfer, not a
// failed connect), the service answered 408 or 5xx, or it answered 2xx with a body that is not
// JSON. A refusing status, the busy gate, a failed renewal or a request that could not be built
// are known failures: nothing changed.
struct PostFailure {
  ClientError error;
  bool outcome_unknown = false;
};
// The reply as one JSON value (a blank reply an empty object), failing with that distinction.
Result<nlohmann::json, PostFailure> reply_json_with_outcome(Result<ServiceReply> sent);

// The JSON reader's message, with " at line L column C" when the position is known.
std::string json_parse_error_text(std::string_view text);
// The same message where the reader finds a syntax error; none for text it reads, or refuses
// only for a number beyond every numeric type.
std::optional<std::string> json_syntax_error_text(std::string_view text);

}  // namespace velmor::app
