/*
 * Describes calls to the service, signs and sends them, and turns their replies into values or
 * errors. A ServiceCall is only a description: request() renders it anew for each attempt, so a
 * session call can be signed again with renewed credentials after a 401. send_service_call returns
 * two nested results, where the outer error means no exchange result is available and the inner
 * one is a RequestFailure from the exchange itself. The reply helpers flatten both into one error
 * and read the body in the wanted form.
 */
#include "velmor/app/client/service_call.hpp"

#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/base/json_depth.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/bridge/forward_error.hpp"
#include "velmor/core/crypto/installation_identity.hpp"
#include "velmor/core/crypto/installation_proof.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/service/service_request.hpp"
#include "velmor/core/session/cooldown_registry.hpp"
#include "velmor/core/session/retry_backoff.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor::app {
namespace {

static_assert(kMaxJsonDepth == 256, "kReplyNestedTooDeeplyText names the depth");

// A request at the session's gateway carrying, in this order, the bearer access token and the
// four proof headers.
Result<HttpRequest> session_request(const StoredCredentials& session, std::string_view method,
                                    std::string_view path, std::span<const std::uint8_t> body) {
  // Signing comes first, so a session that lacks its installation id or key fails before any
  // request is built.
  VELMOR_ASSIGN_OR_RETURN(const InstallationProof proof,
                          sign_session_proof(session, method, path, body));
  HttpRequest request = new_service_request(method, session.gateway_url.view(), path);
  add_bearer_header(request, session.access_token.view());
  add_install_proof_headers(request, proof);
  return request;
}

// After a 429: the retry-after wait of the reply becomes the busy gate of `path`. Any other
// failure (a 503 included) leaves the gate alone.
void note_retry_after(std::string_view path, const RequestFailure& failure) {
  if (failure.status() != 429) return;
  auto wait = retry_after_wait(retry_after_seconds(failure.reply().header("Retry-After")));
  process_cooldown_registry().set_cooldown(path, wait, CooldownRegistry::Clock::now());
}

// One attempt of a gated call, proved by `session`.
Result<ServiceReply> send_gated_attempt(const ServiceCall& call, const StoredCredentials& session) {
  VELMOR_ASSIGN_OR_RETURN(HttpRequest request, call.request(&session));
  ServiceReply reply = send_service_request(request);
  if (!reply) note_retry_after(call.path(), reply.error());
  return reply;
}

template <class Json>
Result<Json> parse_reply(std::string_view text) {
  bool too_deep = false;
  auto parsed = parse_json_within_depth<Json>(text, &too_deep);
  if (too_deep) return err(std::string(kReplyNestedTooDeeplyText));
  if (parsed.is_discarded()) return err(json_parse_error_text(text));
  return parsed;
}

// The failure of a sent POST, and whether the service may have acted on it.
PostFailure post_failure(RequestFailure failure) {
  if (failure.has_reply()) {
    // With 408 or a 5xx status the service may have carried out the request before failing, so 503
    // is reported as unknown while 404 is a plain refusal.
    const bool unknown = failure.status() == 408 || failure.status() >= 500;
    return PostFailure{service_request_error(std::move(failure)), unknown};
  }
  // The classification takes the error itself; its text is what the caller shows.
  std::string text = failure.transport_error().message();
  // The text is taken first because this call moves the transport error away.
  const ForwardErrorKind kind = classify_forward_failure(std::move(failure).transport_error());
  return PostFailure{ClientError(std::move(text)),
                     kind == ForwardErrorKind::TimedOut || kind == ForwardErrorKind::Interrupted};
}

}  // namespace

Result<InstallationProof> sign_session_proof(const StoredCredentials& session,
                                             std::string_view method, std::string_view path,
                                             std::span<const std::uint8_t> body) {
  if (session.install_id.empty() || session.install_private_key.empty()) {
    return err(std::string(kPredatesProofText));
  }
  // The key (and its seed) is dropped as soon as the request is signed.
  VELMOR_ASSIGN_OR_RETURN(auto key, load_installation_key(session.install_id.view(),
                                                          session.install_private_key.view()));
  // The family comes from the access token here, the same token that session_request puts into the
  // bearer header.
  VELMOR_ASSIGN_OR_RETURN(auto family, token_session_family(session.access_token.view()));
  return sign_installation_proof(*key, method, path, body, family);
}

ServiceCall::ServiceCall(Proof proof, std::string_view method, std::string_view path)
    : proof_(proof), method_(method), path_(path) {}

ServiceCall ServiceCall::unproved(std::string_view method, std::string_view path,
                                  std::string_view gateway_url) {
  ServiceCall call(Proof::nobody, method, path);
  call.gateway_url_ = std::string(gateway_url);
  return call;
}

// Signs once, while the call is built, and request() reuses that proof on every rendering. The
// body must therefore not be replaced afterwards, or the proof would no longer match it.
Result<ServiceCall> ServiceCall::installation_proved(std::string_view method, std::string_view path,
                                                     std::string_view gateway_url,
                                                     const InstallationKey& key,
                                                     std::string_view session_family,
                                                     SecretString body) {
  ServiceCall call(Proof::installation, method, path);
  call.gateway_url_ = std::string(gateway_url);
  VELMOR_ASSIGN_OR_RETURN(call.installation_proof_,
                          sign_installation_proof(key, method, path, body.bytes(), session_family));
  call.json_body(std::move(body));
  return call;
}

ServiceCall ServiceCall::session_proved(std::string_view method, std::string_view path,
                                        const StoredCredentials& session, Sending sending) {
  ServiceCall call(Proof::session, method, path);
  // Only the address is kept, so the session must outlive the call.
  call.session_ = &session;
  call.sending_ = sending;
  return call;
}

// Use it at most once per call: a second use would replace the body but add another content type
// header. The & qualifier keeps the setters off temporaries, whose returned reference would
// dangle.
ServiceCall& ServiceCall::json_body(SecretString body) & {
  headers_.push_back(json_content_type_header());
  body_ = std::move(body);
  return *this;
}

ServiceCall& ServiceCall::header(std::string_view name, std::string_view value) & {
  headers_.push_back(HttpHeader{std::string(name), SecretString(value)});
  return *this;
}

ServiceCall& ServiceCall::header(HttpHeader header) & {
  headers_.push_back(std::move(header));
  return *this;
}

// Session is read only for a session-proved call, where it must not be null. Such a call is signed
// here over the current body, or over an empty span if it has none.
Result<HttpRequest> ServiceCall::request(const StoredCredentials* session) const {
  const std::span<const std::uint8_t> body =
      body_ ? body_->bytes() : std::span<const std::uint8_t>();
  HttpRequest request;
  switch (proof_) {
    case Proof::nobody:
      request = new_service_request(method_, gateway_url_, path_);
      break;
    case Proof::installation:
      request = new_service_request(method_, gateway_url_, path_);
      add_install_proof_headers(request, *installation_proof_);
      break;
    case Proof::session:
      VELMOR_ASSIGN_OR_RETURN(request, session_request(*session, method_, path_, body));
      break;
  }
  // Extra headers follow the bearer and proof headers. They and the body are cloned, not moved,
  // since a renewed session may need the call rendered again.
  for (const HttpHeader& header : headers_) {
    request.headers.push_back(HttpHeader{header.name, header.value.clone()});
  }
  if (body_) request.body = body_->clone();
  return request;
}

Result<ServiceReply> send_service_call(const ServiceCall& call) {
  // A call sent once skips the busy gate, records no cooldown after a 429 and gets no renewal
  // after a 401.
  if (call.sending() == Sending::once) {
    VELMOR_ASSIGN_OR_RETURN(const HttpRequest request, call.request(call.session()));
    return send_service_request(request);
  }
  if (auto busy = check_busy_gate(call.path())) return err(std::move(*busy));
  // Gated sending needs a session-proved call, because the session pointer is used without a
  // check.
  const StoredCredentials& session = *call.session();
  // On 401 one renewal and one repetition; the busy gate is not asked again for it.
  VELMOR_ASSIGN_OR_RETURN(ServiceReply reply, send_gated_attempt(call, session));
  // If the first attempt gets 401 and the renewal succeeds, the second reply is final, even
  // another 401. If the renewal fails, its error replaces the 401. A failure other than 401 is
  // returned without a repetition.
  if (!reply && reply.error().status() == 401) {
    VELMOR_ASSIGN_OR_RETURN(StoredCredentials renewed, refresh_access_token(session));
    VELMOR_ASSIGN_OR_RETURN(reply, send_gated_attempt(call, renewed));
  }
  return reply;
}

Result<HttpResponse> reply_response(Result<ServiceReply> sent) {
  VELMOR_ASSIGN_OR_RETURN(ServiceReply reply, std::move(sent));
  if (!reply) return err(service_request_error(std::move(reply).error()));
  return std::move(reply).value();
}

Status<> reply_status(Result<ServiceReply> sent) {
  VELMOR_RETURN_IF_ERROR(reply_response(std::move(sent)));
  return {};
}

Result<nlohmann::json> reply_json(Result<ServiceReply> sent, BlankReply blank) {
  VELMOR_ASSIGN_OR_RETURN(const HttpResponse reply, reply_response(std::move(sent)));
  VELMOR_ASSIGN_OR_RETURN(std::string_view text, read_reply_text(reply));
  // With empty_object a body of nothing but whitespace becomes {}. Otherwise it goes to the parser
  // and fails as invalid JSON.
  if (blank == BlankReply::empty_object && trim_unicode_whitespace(text).empty()) {
    return nlohmann::json::object();
  }
  return parse_reply<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> reply_ordered_json(Result<ServiceReply> sent) {
  VELMOR_ASSIGN_OR_RETURN(const HttpResponse reply, reply_response(std::move(sent)));
  VELMOR_ASSIGN_OR_RETURN(std::string_view text, read_reply_text(reply));
  return parse_reply<nlohmann::ordered_json>(text);
}

Result<std::string> reply_text(Result<ServiceReply> sent) {
  VELMOR_ASSIGN_OR_RETURN(const HttpResponse reply, reply_response(std::move(sent)));
  VELMOR_ASSIGN_OR_RETURN(std::string_view text, read_reply_text(reply));
  // The text is a view, so it is copied into an owned string before the local reply goes away.
  return std::string(text);
}

Result<SecretString> reply_secret_text(Result<ServiceReply> sent) {
  VELMOR_ASSIGN_OR_RETURN(const HttpResponse reply, reply_response(std::move(sent)));
  VELMOR_ASSIGN_OR_RETURN(std::string_view text, read_reply_text(reply));
  return SecretString(text);
}

Result<nlohmann::json, PostFailure> reply_json_with_outcome(Result<ServiceReply> sent) {
  // The flag tells whether the service may have acted. An outer error has no exchange result to
  // judge, so it counts as not acted on.
  if (!sent) return err(PostFailure{std::move(sent).error(), false});
  if (!*sent) return err(post_failure(std::move(*sent).error()));
  auto parsed = reply_json(std::move(sent), BlankReply::empty_object);
  // The service accepted the request and only its body was unusable, so the flag is true: a
  // successful reply holding broken JSON must not be taken for a POST that did nothing.
  if (!parsed) return err(PostFailure{std::move(parsed).error(), true});
  return std::move(parsed).value();
}

std::optional<std::string> json_syntax_error_text(std::string_view text) {
  // The depth is checked first, so text nested too deeply gets its own message and never reaches
  // the parser below, which has no such limit.
  bool too_deep = false;
  (void)parse_json_within_depth(text, &too_deep);
  if (too_deep) return std::string(kReplyNestedTooDeeplyText);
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
      // The offsets skip the 9 characters of " at line " and of ", column " and the 2 of ": ". For
      // "1, column 5: syntax error" the comma is at 1 and the colon at 11, so the line is "1", the
      // column is the single character at 10, "5", and the reason starts at 13.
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
  } catch (const nlohmann::json::exception&) {
    // A number beyond every numeric type; the library's text quotes it.
  }
  // Reached for valid JSON as well as for a number out of range, so no text does not prove that
  // the input parses.
  return std::nullopt;
}

std::string json_parse_error_text(std::string_view text) {
  return json_syntax_error_text(text).value_or("invalid JSON in the service's reply");
}

}  // namespace velmor::app
