#pragma once
// Authenticated requests of the page commands: the bearer access token and the four
// installation-proof headers on every request, the busy gate before it, and one session renewal
// when the service answers 401. Each operation gives the reply's JSON value or one error text.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmor/app/client/service_http_client.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/crypto/installation_proof.hpp"

namespace velmor {
struct StoredCredentials;
}

namespace velmor::app {

using JsonResult = Result<nlohmann::json>;

// GET `api_path` (with its query, if any; the proof signs it whole). Passes the busy gate,
// renews the session once on 401 and repeats once; reads at most 10 MiB of UTF-8 and parses it
// as one JSON value (an empty body is a parse failure).
JsonResult authenticated_get_json(const StoredCredentials& credentials, std::string_view api_path);

// The same GET answering the reply's body as text (at most 10 MiB of UTF-8, unparsed), for
// callers that read it with their own, stricter JSON reader.
Result<std::string> authenticated_get_text(const StoredCredentials& credentials,
                                           std::string_view api_path);

// POST `body` written as compact JSON with its keys in ascending order (into wiped memory). An
// empty or blank reply gives an empty JSON object.
JsonResult authenticated_post_json(const StoredCredentials& credentials, std::string_view api_path,
                                   const nlohmann::json& body);

// The same POST of a body already written as compact JSON in wiped memory (secret_json_object),
// for bodies that carry passwords, envelopes or PINs: no plain copy of them is made.
JsonResult authenticated_post_json_body(const StoredCredentials& credentials,
                                        std::string_view api_path, const SecretString& body_text);

// The same POST of a written body answering the reply's body as text (at most 10 MiB of UTF-8,
// unparsed, in wiped memory), for callers that read replies carrying tokens themselves.
Result<SecretString> authenticated_post_text(const StoredCredentials& credentials,
                                             std::string_view api_path,
                                             const SecretString& body_text);

// A failed POST that also says whether the service may have acted on it: the request may have
// reached the service and its answer was lost (a time-out or an interrupted transfer, not a
// failed connect), the service answered 408 or 5xx, or it answered 2xx with a body that is not
// JSON. A refusing status, the busy gate, a failed renewal or a request that could not be built
// are known failures: nothing changed.
struct PostFailure {
  ClientError error;
  bool outcome_unknown = false;
};
// authenticated_post_json, failing with that distinction.
Result<nlohmann::json, PostFailure> authenticated_post_json_outcome(
    const StoredCredentials& credentials, std::string_view api_path, const nlohmann::json& body);
// The same for a body already written in wiped memory.
Result<nlohmann::json, PostFailure> authenticated_post_body_outcome(
    const StoredCredentials& credentials, std::string_view api_path, const SecretString& body_text);

// The same operations for a caller that also wants the reply's status: `method` is "GET" or
// "POST"; a POST without `body` sends an empty JSON object.
struct AuthenticatedJsonReply {
  long status = 0;
  nlohmann::json body;
};
Result<AuthenticatedJsonReply> authenticated_json_request(const StoredCredentials& credentials,
                                                          std::string_view method,
                                                          std::string_view api_path,
                                                          const nlohmann::json* body = nullptr);

// A request of `method` for `api_path` at the session's gateway carrying, in this order,
// `authorization: Bearer <access token>` and the four proof headers signed over the method, the
// path, `body` and the access token's session family. The caller adds its own headers, puts
// the same `body` in and sends it with send_service_request.
Result<HttpRequest> add_auth_headers(const StoredCredentials& credentials, std::string_view method,
                                     std::string_view api_path, std::span<const std::uint8_t> body);

// The proof of a GET of `path` with an empty body, for callers that set the headers themselves.
Result<InstallationProof> make_install_proof_for_get(const StoredCredentials& credentials,
                                                     std::string_view path);

// The single attempts behind the two operations. The outer error is a text from
// add_auth_headers (nothing was sent); otherwise the reply or the request failure.
Result<ServiceReply> send_authenticated_get(const StoredCredentials& credentials,
                                            std::string_view api_path);
Result<ServiceReply> send_authenticated_post(const StoredCredentials& credentials,
                                             std::string_view api_path, std::string_view body_text);

// After a 429: the retry-after wait of the reply becomes the busy gate of `api_path`. Any other
// failure (a 503 included) leaves the gate alone.
void note_retry_after(std::string_view api_path, const RequestFailure& failure);

// The JSON reader's message, with " at line L column C" when the position is known.
std::string json_parse_error_text(std::string_view text);
// The same message where the reader finds a syntax error; none for text it reads, or refuses
// only for a number beyond every numeric type.
std::optional<std::string> json_syntax_error_text(std::string_view text);

}  // namespace velmor::app
