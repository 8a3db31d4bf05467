/*
 * Sends signed requests to the service for a stored session and turns the replies into JSON, text
 * or errors. The authenticated_ functions ask the busy gate first and then run an attempt, which
 * signs and sends with the credentials it is given; on a 401 the token is renewed and the attempt
 * is repeated once. The send_ functions below them make a single attempt, without gate or renewal.
 * A POST body is written before the first attempt, so both attempts carry the same bytes. A 429
 * reply sets a cooldown for its path in a registry shared by the whole process.
 */
#include "velmor/app/client/authenticated_request.hpp"

#include <sodium.h>

#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/bridge/forward_error.hpp"
#include "velmor/core/crypto/installation_identity.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/session/cooldown_registry.hpp"
#include "velmor/core/session/retry_backoff.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kPredatesProofText =
    "this session predates installation proof; sign in again";

// Writes `body` compactly (members in ascending key order) into wiped memory: the writer of the
// wiped tree keeps no copy in plain buffers. Bodies that carry a secret are written by their
// callers with secret_json_object instead, so that the secret never sits in a plain tree.
Result<SecretString> compact_body_text(const nlohmann::json& body) {
  try {
    const SecretJson wiped(body);
    // The strict handler makes dump throw a type_error on text that is not UTF-8, which the
    // handler below turns into an error. The indent of -1 keeps everything on one line.
    const SecretStdString text =
        wiped.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return SecretString(text.data(), text.size());
  } catch (const nlohmann::json::type_error&) {
    return err(std::string("request body is not valid UTF-8"));
  }
}

using ReplyResult = Result<AuthenticatedJsonReply>;

// The POST functions pass true, so an empty or blank reply to them becomes {}; for a JSON GET the
// same reply is a parse error.
ReplyResult parse_reply_json(const HttpResponse& reply, bool blank_is_empty_object) {
  VELMOR_ASSIGN_OR_RETURN(std::string_view body, read_reply_text(reply));
  if (blank_is_empty_object && trim_unicode_whitespace(body).empty()) {
    return AuthenticatedJsonReply{reply.status, nlohmann::json::object()};
  }
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  // The parse above reports only that it failed. The text is parsed a second time to find the
  // reason, and only in this case.
  if (parsed.is_discarded()) return err(json_parse_error_text(body));
  return AuthenticatedJsonReply{reply.status, std::move(parsed)};
}

JsonResult body_only(ReplyResult reply) {
  VELMOR_ASSIGN_OR_RETURN(AuthenticatedJsonReply whole, std::move(reply));
  return std::move(whole.body);
}

using Attempt = std::function<Result<ServiceReply>(const StoredCredentials&)>;

// One attempt, and on 401 one renewal with one repeated attempt (the busy gate is not asked
// again for the repetition). The outer error is a request never built or a failed renewal; the
// inner one the last attempt's failure.
Result<ServiceReply> run_keeping_failure(const StoredCredentials& credentials,
                                         const Attempt& attempt) {
  VELMOR_ASSIGN_OR_RETURN(ServiceReply reply, attempt(credentials));
  // Only a 401 leads to a renewal. If the repeated attempt gets a 401 as well, that failure is
  // returned, so this cannot loop.
  if (!reply && reply.error().status() == 401) {
    // The attempt must use the credentials it is handed and not captured ones, or the repetition
    // would send the old token again. The caller's own `credentials` stay unchanged.
    VELMOR_ASSIGN_OR_RETURN(StoredCredentials renewed, refresh_access_token(credentials));
    VELMOR_ASSIGN_OR_RETURN(reply, attempt(renewed));
  }
  return reply;
}

// The same, giving the successful reply.
Result<HttpResponse> run_with_one_renewal(const StoredCredentials& credentials,
                                          const Attempt& attempt) {
  VELMOR_ASSIGN_OR_RETURN(ServiceReply reply, run_keeping_failure(credentials, attempt));
  if (!reply) return err(service_request_error(std::move(reply).error()));
  return std::move(reply).value();
}

// The failure of a sent POST, and whether the service may have acted on it.
PostFailure post_failure(RequestFailure failure) {
  if (failure.has_reply()) {
    // A 408 or a 5xx leaves open whether the POST took effect. With other statuses, such as 400 or
    // 409, the service is taken to have refused it.
    const bool unknown = failure.status() == 408 || failure.status() >= 500;
    return PostFailure{service_request_error(std::move(failure)), unknown};
  }
  // The classification takes the error itself; its text is what the caller shows.
  std::string text = failure.transport_error().message();
  // This moves the transport error away, which is why its text was copied first.
  const ForwardErrorKind kind = classify_forward_failure(std::move(failure).transport_error());
  // After a timeout or an interruption the service may already have the request. The other kinds
  // of transport failure count as not acted on.
  return PostFailure{ClientError(std::move(text)),
                     kind == ForwardErrorKind::TimedOut || kind == ForwardErrorKind::Interrupted};
}

ReplyResult run_with_one_renewal(const StoredCredentials& credentials, const Attempt& attempt,
                                 bool blank_is_empty_object) {
  VELMOR_ASSIGN_OR_RETURN(HttpResponse reply, run_with_one_renewal(credentials, attempt));
  return parse_reply_json(reply, blank_is_empty_object);
}

Result<std::string> reply_text_copy(const HttpResponse& reply) {
  VELMOR_ASSIGN_OR_RETURN(std::string_view text, read_reply_text(reply));
  // The view points into `reply`, which belongs to the caller, so the text is copied to outlive
  // it.
  return std::string(text);
}

ServiceReply send_noting_retry_after(std::string_view api_path, const HttpRequest& request) {
  ServiceReply reply = send_service_request(request);
  // This runs for each failed attempt, the first one before a renewal included; note_retry_after
  // itself passes over statuses other than 429.
  if (!reply) note_retry_after(api_path, reply.error());
  return reply;
}

// A POST of a body already written, after the busy gate: one renewal on 401, the reply parsed.
ReplyResult post_written_body(const StoredCredentials& credentials, std::string_view api_path,
                              const SecretString& body_text) {
  // The gate is not asked here, so each caller has to do it first.
  return run_with_one_renewal(
      credentials,
      [&](const StoredCredentials& c) {
        return send_authenticated_post(c, api_path, body_text.view());
      },
      true);
}

}  // namespace

// Gives only the proof, signed over GET, the path and an empty body, and builds no request.
Result<InstallationProof> make_install_proof_for_get(const StoredCredentials& credentials,
                                                     std::string_view path) {
  if (credentials.install_id.empty() || credentials.install_private_key.empty()) {
    return err(std::string(kPredatesProofText));
  }
  VELMOR_ASSIGN_OR_RETURN(auto key, load_installation_key(credentials.install_id.view(),
                                                          credentials.install_private_key.view()));
  // The family is read from the access token, so the proof belongs with that token; after a
  // renewal a new proof has to be made.
  VELMOR_ASSIGN_OR_RETURN(auto family, token_session_family(credentials.access_token.view()));
  return sign_installation_proof(*key, "GET", path, std::string_view(), family);
}

// The proof covers the method, the path and exactly the bytes in `body`, but the returned request
// has no body yet. The caller must attach those same bytes unchanged, or the proof no longer
// matches what is sent.
Result<HttpRequest> add_auth_headers(const StoredCredentials& credentials, std::string_view method,
                                     std::string_view api_path,
                                     std::span<const std::uint8_t> body) {
  // Both the id and the key are needed for signing. A session lacking either is told to sign in
  // again before any key is loaded.
  if (credentials.install_id.empty() || credentials.install_private_key.empty()) {
    return err(std::string(kPredatesProofText));
  }
  // Declared outside the block so that it outlives the key.
  InstallationProof proof;
  {
    // The key (and its seed) is dropped as soon as the request is signed.
    VELMOR_ASSIGN_OR_RETURN(auto key,
                            load_installation_key(credentials.install_id.view(),
                                                  credentials.install_private_key.view()));
    VELMOR_ASSIGN_OR_RETURN(auto family, token_session_family(credentials.access_token.view()));
    VELMOR_ASSIGN_OR_RETURN(proof, sign_installation_proof(*key, method, api_path, body, family));
  }
  HttpRequest request = new_service_request(method, credentials.gateway_url.view(), api_path);
  add_bearer_header(request, credentials.access_token.view());
  add_install_proof_headers(request, proof);
  return request;
}

Result<ServiceReply> send_authenticated_get(const StoredCredentials& credentials,
                                            std::string_view api_path) {
  // A GET has no body, so the proof is signed over an empty span.
  VELMOR_ASSIGN_OR_RETURN(HttpRequest request, add_auth_headers(credentials, "GET", api_path, {}));
  return send_noting_retry_after(api_path, request);
}

Result<ServiceReply> send_authenticated_post(const StoredCredentials& credentials,
                                             std::string_view api_path,
                                             std::string_view body_text) {
  VELMOR_ASSIGN_OR_RETURN(HttpRequest request,
                          add_auth_headers(credentials, "POST", api_path,
                                           {reinterpret_cast<const std::uint8_t*>(body_text.data()),
                                            body_text.size()}));
  add_json_content_type(request);
  // These are the same bytes that were signed above. Any reformatting of the JSON has to happen
  // before this function is called.
  request.body = SecretString(body_text);
  return send_noting_retry_after(api_path, request);
}

Result<AuthenticatedJsonReply> authenticated_json_request(const StoredCredentials& credentials,
                                                          std::string_view method,
                                                          std::string_view api_path,
                                                          const nlohmann::json* body) {
  // Methods are compared exactly, so "get" is refused. For a GET, `body` is ignored.
  if (method == "GET") {
    if (auto busy = check_busy_gate(api_path)) return err(std::move(*busy));
    return run_with_one_renewal(
        credentials,
        [&](const StoredCredentials& c) { return send_authenticated_get(c, api_path); }, false);
  }
  // An unsupported method is reported before the gate is asked, and so even while the path is
  // busy.
  if (method != "POST") return err("unsupported request method " + std::string(method));
  if (auto busy = check_busy_gate(api_path)) return err(std::move(*busy));
  // Not `body ? *body : object()`: that would copy the body into a plain temporary.
  const nlohmann::json empty = nlohmann::json::object();
  // Both branches are const lvalues, so the choice yields a reference and no copy. A null `body`
  // is sent as {}.
  VELMOR_ASSIGN_OR_RETURN(SecretString text, compact_body_text(body != nullptr ? *body : empty));
  return post_written_body(credentials, api_path, text);
}

JsonResult authenticated_get_json(const StoredCredentials& credentials, std::string_view api_path) {
  return body_only(authenticated_json_request(credentials, "GET", api_path));
}

// The reply is returned as it came and is not checked for being JSON; blank text is a valid
// result.
Result<std::string> authenticated_get_text(const StoredCredentials& credentials,
                                           std::string_view api_path) {
  if (auto busy = check_busy_gate(api_path)) return err(std::move(*busy));
  VELMOR_ASSIGN_OR_RETURN(HttpResponse reply,
                          run_with_one_renewal(credentials, [&](const StoredCredentials& c) {
                            return send_authenticated_get(c, api_path);
                          }));
  return reply_text_copy(reply);
}

Result<SecretString> authenticated_post_text(const StoredCredentials& credentials,
                                             std::string_view api_path,
                                             const SecretString& body_text) {
  if (auto busy = check_busy_gate(api_path)) return err(std::move(*busy));
  VELMOR_ASSIGN_OR_RETURN(HttpResponse reply,
                          run_with_one_renewal(credentials, [&](const StoredCredentials& c) {
                            return send_authenticated_post(c, api_path, body_text.view());
                          }));
  VELMOR_ASSIGN_OR_RETURN(std::string_view text, read_reply_text(reply));
  // The text is copied into wiped memory, because the view ends with the local `reply`.
  return SecretString(text);
}

JsonResult authenticated_post_json(const StoredCredentials& credentials, std::string_view api_path,
                                   const nlohmann::json& body) {
  return body_only(authenticated_json_request(credentials, "POST", api_path, &body));
}

// For bodies the caller has already written into wiped memory; they go out as given, without
// passing through a plain JSON tree.
JsonResult authenticated_post_json_body(const StoredCredentials& credentials,
                                        std::string_view api_path, const SecretString& body_text) {
  if (auto busy = check_busy_gate(api_path)) return err(std::move(*busy));
  return body_only(post_written_body(credentials, api_path, body_text));
}

Result<nlohmann::json, PostFailure> authenticated_post_json_outcome(
    const StoredCredentials& credentials, std::string_view api_path, const nlohmann::json& body) {
  // The gate is asked here before the body is written, and again in the function called at the
  // end. A busy path or an unwritable body ends the call with nothing sent.
  if (auto busy = check_busy_gate(api_path)) return err(PostFailure{ClientError(std::move(*busy))});
  auto text = compact_body_text(body);
  if (!text) return err(PostFailure{std::move(text).error()});
  return authenticated_post_body_outcome(credentials, api_path, *text);
}

// Unlike the other POST functions, this one keeps the last attempt's failure whole, so that the
// caller learns whether the service may have acted on the request and can decide about repeating
// it.
Result<nlohmann::json, PostFailure> authenticated_post_body_outcome(
    const StoredCredentials& credentials, std::string_view api_path,
    const SecretString& body_text) {
  auto known = [](ClientError error) { return PostFailure{std::move(error), false}; };
  if (auto busy = check_busy_gate(api_path)) return err(known(ClientError(std::move(*busy))));
  auto sent = run_keeping_failure(credentials, [&](const StoredCredentials& c) {
    return send_authenticated_post(c, api_path, body_text.view());
  });
  // An outer error means that the request was never built or that the renewal failed. A renewal
  // only follows a 401, which refused the first attempt, so the outcome is known.
  if (!sent) return err(known(std::move(sent).error()));
  if (!*sent) return err(post_failure(std::move(*sent).error()));
  auto parsed = parse_reply_json(sent->value(), true);
  // The service answered with success and only its reply is unreadable, so it may well have done
  // the work; the flag is true although the call ends in an error.
  if (!parsed) return err(PostFailure{std::move(parsed).error(), true});
  return std::move(parsed->body);
}

void note_retry_after(std::string_view api_path, const RequestFailure& failure) {
  if (failure.status() != 429) return;
  // The header's text is turned into seconds and then into a wait, counted from now and kept under
  // this path.
  auto wait = retry_after_wait(retry_after_seconds(failure.reply().header("Retry-After")));
  process_cooldown_registry().set_cooldown(api_path, wait, CooldownRegistry::Clock::now());
}

// Gives the reason first and the position last. An empty result does not prove the text valid: it
// also stands for a number too large for the library, such as 1e999.
std::optional<std::string> json_syntax_error_text(std::string_view text) {
  try {
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann's message reads "[json.exception.parse_error.N] parse error at line L, column C:
    // <reason>" and may quote the bytes it last read, which must not reach an error text.
    std::string_view what = e.what();
    // If the message fits neither pattern below, the whole of it remains the reason.
    std::string reason(what);
    std::string position;
    if (auto at = what.find(" at line "); at != std::string_view::npos) {
      std::string_view rest = what.substr(at + 9);
      auto comma = rest.find(", column ");
      auto colon = rest.find(": ");
      // The comma has to come before the colon; otherwise the length computed for the column would
      // wrap around.
      if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
        position = " at line " + std::string(rest.substr(0, comma)) + " column " +
                   std::string(rest.substr(comma + 9, colon - comma - 9));
        reason = std::string(rest.substr(colon + 2));
      }
    } else if (auto colon = what.find("parse error: "); colon != std::string_view::npos) {
      // Used for messages without a line number; 13 is the length of "parse error: ".
      reason = std::string(what.substr(colon + 13));
    }
    if (auto quoted = reason.find("; last read: "); quoted != std::string::npos) {
      reason.erase(quoted);
    }
    return "invalid JSON in the service's reply: " + reason + position;
  } catch (const nlohmann::json::exception&) {
    // A number beyond every numeric type; the library's text quotes it.
  }
  return std::nullopt;
}

// The general text is used when no reason can be given, as for a number out of range.
std::string json_parse_error_text(std::string_view text) {
  return json_syntax_error_text(text).value_or("invalid JSON in the service's reply");
}

}  // namespace velmor::app
