#include "velmor/app/client/authenticated_request.hpp"

#include <sodium.h>

#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/crypto/installation_identity.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/session/cooldown_registry.hpp"
#include "velmor/core/session/retry_backoff.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kPredatesProofText =
    "this session predates installation proof; sign in again";

// Writes `body` compactly (nlohmann keeps object members in ascending key order) into wiped
// memory: request bodies carry passwords, passphrases and PINs.
Result<SecretString, std::string> compact_body_text(const nlohmann::json& body) {
  std::string text;
  try {
    text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return err(std::string("request body is not valid UTF-8"));
  }
  SecretString out(text);
  sodium_memzero(text.data(), text.capacity());
  return out;
}

using ReplyResult = Result<AuthenticatedJsonReply, std::string>;

ReplyResult parse_reply_json(const HttpResponse& reply, bool blank_is_empty_object) {
  auto text = read_reply_text(reply);
  if (!text) return err(std::move(text).error());
  if (blank_is_empty_object && trim_unicode_whitespace(*text).empty()) {
    return AuthenticatedJsonReply{reply.status, nlohmann::json::object()};
  }
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return err(json_parse_error_text(*text));
  return AuthenticatedJsonReply{reply.status, std::move(parsed)};
}

JsonResult body_only(ReplyResult reply) {
  if (!reply) return err(std::move(reply).error());
  return std::move(reply->body);
}

using Attempt = std::function<Result<ServiceReply, std::string>(const StoredCredentials&)>;

// One attempt, and on 401 one renewal with one repeated attempt (the busy gate is not asked
// again for the repetition). Gives the successful reply.
Result<HttpResponse, std::string> run_with_one_renewal(const StoredCredentials& credentials,
                                                       const Attempt& attempt) {
  auto first = attempt(credentials);
  if (!first) return err(std::move(first).error());
  ServiceReply reply = std::move(first).value();
  if (!reply) {
    RequestFailure failure = std::move(reply).error();
    if (failure.status() != 401) return err(describe_api_error(std::move(failure)));
    auto renewed = refresh_access_token(credentials);
    if (!renewed) return err(std::move(renewed).error());
    auto second = attempt(*renewed);
    if (!second) return err(std::move(second).error());
    reply = std::move(second).value();
    if (!reply) return err(describe_api_error(std::move(reply).error()));
  }
  return std::move(reply).value();
}

ReplyResult run_with_one_renewal(const StoredCredentials& credentials, const Attempt& attempt,
                                 bool blank_is_empty_object) {
  auto reply = run_with_one_renewal(credentials, attempt);
  if (!reply) return err(std::move(reply).error());
  return parse_reply_json(*reply, blank_is_empty_object);
}

ServiceReply send_noting_retry_after(std::string_view api_path, const HttpRequest& request) {
  ServiceReply reply = send_service_request(request);
  if (!reply) note_retry_after(api_path, reply.error());
  return reply;
}

}  // namespace

Result<InstallationProof, std::string> make_install_proof_for_get(
    const StoredCredentials& credentials, std::string_view path) {
  if (credentials.install_id.empty() || credentials.install_private_key.empty()) {
    return err(std::string(kPredatesProofText));
  }
  auto key =
      load_installation_key(credentials.install_id.view(), credentials.install_private_key.view());
  if (!key) return err(key.error().message());
  auto family = token_session_family(credentials.access_token.view());
  if (!family) return err(family.error().message());
  auto proof = sign_installation_proof(**key, "GET", path, std::string_view(), *family);
  if (!proof) return err(proof.error().message());
  return std::move(proof).value();
}

Result<HttpRequest, std::string> add_auth_headers(const StoredCredentials& credentials,
                                                  std::string_view method,
                                                  std::string_view api_path,
                                                  std::span<const std::uint8_t> body) {
  if (credentials.install_id.empty() || credentials.install_private_key.empty()) {
    return err(std::string(kPredatesProofText));
  }
  InstallationProof proof;
  {
    // The key (and its seed) is dropped as soon as the request is signed.
    auto key = load_installation_key(credentials.install_id.view(),
                                     credentials.install_private_key.view());
    if (!key) return err(key.error().message());
    auto family = token_session_family(credentials.access_token.view());
    if (!family) return err(family.error().message());
    auto signed_proof = sign_installation_proof(**key, method, api_path, body, *family);
    if (!signed_proof) return err(signed_proof.error().message());
    proof = std::move(signed_proof).value();
  }
  HttpRequest request = new_service_request(method, credentials.gateway_url.view(), api_path);
  SecretString bearer("Bearer ");
  bearer.append(credentials.access_token.view());
  request.headers.push_back(HttpHeader{"authorization", std::move(bearer)});
  for (const auto& [name, value] : proof.headers()) request.add_header(std::string(name), value);
  return request;
}

Result<ServiceReply, std::string> send_authenticated_get(const StoredCredentials& credentials,
                                                         std::string_view api_path) {
  auto request = add_auth_headers(credentials, "GET", api_path, {});
  if (!request) return err(std::move(request).error());
  return send_noting_retry_after(api_path, *request);
}

Result<ServiceReply, std::string> send_authenticated_post(const StoredCredentials& credentials,
                                                          std::string_view api_path,
                                                          std::string_view body_text) {
  auto request =
      add_auth_headers(credentials, "POST", api_path,
                       {reinterpret_cast<const std::uint8_t*>(body_text.data()), body_text.size()});
  if (!request) return err(std::move(request).error());
  request->add_header("content-type", "application/json");
  request->body = SecretString(body_text);
  return send_noting_retry_after(api_path, *request);
}

Result<AuthenticatedJsonReply, std::string> authenticated_json_request(
    const StoredCredentials& credentials, std::string_view method, std::string_view api_path,
    const nlohmann::json* body) {
  if (method == "GET") {
    if (auto busy = check_busy_gate(api_path)) return err(std::move(*busy));
    return run_with_one_renewal(
        credentials,
        [&](const StoredCredentials& c) { return send_authenticated_get(c, api_path); }, false);
  }
  if (method != "POST") return err("unsupported request method " + std::string(method));
  if (auto busy = check_busy_gate(api_path)) return err(std::move(*busy));
  auto text = compact_body_text(body != nullptr ? *body : nlohmann::json::object());
  if (!text) return err(std::move(text).error());
  return run_with_one_renewal(
      credentials,
      [&](const StoredCredentials& c) {
        return send_authenticated_post(c, api_path, text->view());
      },
      true);
}

JsonResult authenticated_get_json(const StoredCredentials& credentials, std::string_view api_path) {
  return body_only(authenticated_json_request(credentials, "GET", api_path));
}

Result<std::string, std::string> authenticated_get_text(const StoredCredentials& credentials,
                                                        std::string_view api_path) {
  if (auto busy = check_busy_gate(api_path)) return err(std::move(*busy));
  auto reply = run_with_one_renewal(
      credentials, [&](const StoredCredentials& c) { return send_authenticated_get(c, api_path); });
  if (!reply) return err(std::move(reply).error());
  auto text = read_reply_text(*reply);
  if (!text) return err(std::move(text).error());
  return std::string(*text);
}

JsonResult authenticated_post_json(const StoredCredentials& credentials, std::string_view api_path,
                                   const nlohmann::json& body) {
  return body_only(authenticated_json_request(credentials, "POST", api_path, &body));
}

void note_retry_after(std::string_view api_path, const RequestFailure& failure) {
  if (failure.status() != 429) return;
  auto wait = retry_after_wait(retry_after_seconds(failure.reply().header("Retry-After")));
  process_cooldown_registry().set_cooldown(api_path, wait, CooldownRegistry::Clock::now());
}

std::string json_parse_error_text(std::string_view text) {
  try {
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann's message reads "[json.exception.parse_error.N] parse error at line L, column C:
    // <reason>" and may quote the bytes it last read, which must not reach an error text.
    std::string_view what = e.what();
    std::string reason(what);
    std::string position;
    if (auto at = what.find(" at line "); at != std::string_view::npos) {
      std::string_view rest = what.substr(at + 9);
      auto comma = rest.find(", column ");
      auto colon = rest.find(": ");
      if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
        position = " at line " + std::string(rest.substr(0, comma)) + " column " +
                   std::string(rest.substr(comma + 9, colon - comma - 9));
        reason = std::string(rest.substr(colon + 2));
      }
    } else if (auto colon = what.find("parse error: "); colon != std::string_view::npos) {
      reason = std::string(what.substr(colon + 13));
    }
    if (auto quoted = reason.find("; last read: "); quoted != std::string::npos) {
      reason.erase(quoted);
    }
    return "invalid JSON in the service's reply: " + reason + position;
  }
  return "invalid JSON in the service's reply";
}

}  // namespace velmor::app
