#include "velmor/app/client/authenticated_request.hpp"

#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {
namespace {

// Writes `body` compactly (members in ascending key order) into wiped memory: the writer of the
// wiped tree keeps no copy in plain buffers. Bodies that carry a secret are written by their
// callers with secret_json_object instead, so that the secret never sits in a plain tree.
Result<SecretString> compact_body_text(const nlohmann::json& body) {
  try {
    const SecretJson wiped(body);
    const SecretStdString text =
        wiped.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return SecretString(text.data(), text.size());
  } catch (const nlohmann::json::type_error&) {
    return err(std::string("request body is not valid UTF-8"));
  }
}

ServiceCall gated(std::string_view method, std::string_view api_path,
                  const StoredCredentials& credentials) {
  return ServiceCall::session_proved(method, api_path, credentials, Sending::gated);
}

Result<ServiceReply> gated_post(const StoredCredentials& credentials, std::string_view api_path,
                                const SecretString& body_text) {
  return send_service_call(gated("POST", api_path, credentials).json_body(body_text.clone()));
}

}  // namespace

Result<InstallationProof> make_install_proof_for_get(const StoredCredentials& credentials,
                                                     std::string_view path) {
  return sign_session_proof(credentials, "GET", path, {});
}

Result<AuthenticatedJsonReply> authenticated_json_request(const StoredCredentials& credentials,
                                                          std::string_view method,
                                                          std::string_view api_path,
                                                          const nlohmann::json* body) {
  if (method != "GET" && method != "POST") {
    return err("unsupported request method " + std::string(method));
  }
  ServiceCall call = gated(method, api_path, credentials);
  if (method == "POST") {
    // Not `body ? *body : object()`: that would copy the body into a plain temporary.
    const nlohmann::json empty = nlohmann::json::object();
    VELMOR_ASSIGN_OR_RETURN(SecretString text, compact_body_text(body != nullptr ? *body : empty));
    call.json_body(std::move(text));
  }
  VELMOR_ASSIGN_OR_RETURN(ServiceReply reply, send_service_call(call));
  const long status = reply ? reply->status : 0;
  VELMOR_ASSIGN_OR_RETURN(
      nlohmann::json parsed,
      reply_json(std::move(reply),
                 method == "POST" ? BlankReply::empty_object : BlankReply::invalid_json));
  return AuthenticatedJsonReply{status, std::move(parsed)};
}

JsonResult authenticated_get_json(const StoredCredentials& credentials, std::string_view api_path) {
  return reply_json(send_service_call(gated("GET", api_path, credentials)));
}

Result<std::string> authenticated_get_text(const StoredCredentials& credentials,
                                           std::string_view api_path) {
  return reply_text(send_service_call(gated("GET", api_path, credentials)));
}

Result<SecretString> authenticated_post_text(const StoredCredentials& credentials,
                                             std::string_view api_path,
                                             const SecretString& body_text) {
  return reply_secret_text(gated_post(credentials, api_path, body_text));
}

JsonResult authenticated_post_json(const StoredCredentials& credentials, std::string_view api_path,
                                   const nlohmann::json& body) {
  VELMOR_ASSIGN_OR_RETURN(SecretString text, compact_body_text(body));
  return reply_json(gated_post(credentials, api_path, text), BlankReply::empty_object);
}

JsonResult authenticated_post_json_body(const StoredCredentials& credentials,
                                        std::string_view api_path, const SecretString& body_text) {
  return reply_json(gated_post(credentials, api_path, body_text), BlankReply::empty_object);
}

Result<nlohmann::json, PostFailure> authenticated_post_json_outcome(
    const StoredCredentials& credentials, std::string_view api_path, const nlohmann::json& body) {
  auto text = compact_body_text(body);
  if (!text) return err(PostFailure{std::move(text).error()});
  return authenticated_post_body_outcome(credentials, api_path, *text);
}

Result<nlohmann::json, PostFailure> authenticated_post_body_outcome(
    const StoredCredentials& credentials, std::string_view api_path,
    const SecretString& body_text) {
  return reply_json_with_outcome(gated_post(credentials, api_path, body_text));
}

}  // namespace velmor::app
