#pragma once
// The gated session calls of the page commands in their usual forms: each one is a
// ServiceCall proved by the session and sent through the busy gate, with one session renewal
// when the service answers 401 (service_call.hpp). Each gives the reply's JSON value, its text
// or one error text.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmor/app/client/service_call.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/crypto/installation_proof.hpp"

namespace velmor {
struct StoredCredentials;
}

namespace velmor::app {

using JsonResult = Result<nlohmann::json>;

// GET `api_path` (with its query, if any; the proof signs it whole), parsed as one JSON value
// (an empty body is a parse failure).
JsonResult authenticated_get_json(const StoredCredentials& credentials, std::string_view api_path);

// The same GET answering the reply's body as text (unparsed), for callers that read it with
// their own, stricter JSON reader.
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

// The same POST of a written body answering the reply's body as text (unparsed, in wiped
// memory), for callers that read replies carrying tokens themselves.
Result<SecretString> authenticated_post_text(const StoredCredentials& credentials,
                                             std::string_view api_path,
                                             const SecretString& body_text);

// authenticated_post_json, failing with the "may have reached the service" distinction
// (PostFailure).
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

// The proof of a GET of `path` with an empty body, for callers that set the headers themselves.
Result<InstallationProof> make_install_proof_for_get(const StoredCredentials& credentials,
                                                     std::string_view path);

}  // namespace velmor::app
