#pragma once
// The one blocking HTTP client of the page commands, with the settings every request to the
// service uses, and the busy gate that keeps a path quiet while the service asked us to wait.
//
// A request either gets a reply below 400, or fails in one of two ways that the callers treat
// apart: a status failure (the service answered 400 or more; the reply is kept) or a transport
// failure (no usable reply; the HTTP client's own description is kept).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/net/http_client.hpp"
#include "velmor/core/service/service_request.hpp"

namespace velmor::app {

// Replies longer than this fail as unreadable.
inline constexpr std::size_t kMaxReplyBodyBytes = 10u * 1024u * 1024u;

class RequestFailure {
 public:
  static RequestFailure status_failure(HttpResponse reply);
  static RequestFailure transport_failure(ClientError error);

  RequestFailure(RequestFailure&&) noexcept = default;
  RequestFailure& operator=(RequestFailure&&) noexcept = default;

  bool has_reply() const { return std::holds_alternative<HttpResponse>(failure_); }
  // The reply's status, or 0 for a transport failure.
  long status() const { return has_reply() ? reply().status : 0; }
  const HttpResponse& reply() const { return std::get<HttpResponse>(failure_); }
  const ClientError& transport_error() const& { return std::get<ClientError>(failure_); }
  ClientError&& transport_error() && { return std::get<ClientError>(std::move(failure_)); }

 private:
  explicit RequestFailure(std::variant<HttpResponse, ClientError> failure)
      : failure_(std::move(failure)) {}
  std::variant<HttpResponse, ClientError> failure_;
};

using ServiceReply = Result<HttpResponse, RequestFailure>;

// The shared client, made on first use and kept for the life of the process: at most 100 idle
// connections, no proxy, standard TLS verification.
const HttpClient& service_http_client();

// A request for `api_path` at the gateway with the shared settings: 8 s to connect, 20 s below 64
// bytes a second ends it, 60 s for the whole exchange (30 s for a token renewal, which holds the
// session refresh lock), and at most 5 redirects, each only
// within the same origin and over https (or to the same loopback origin). Any other redirect
// would carry the proof headers, a refresh token or a PIN to another host, so it ends the request
// as a transport failure.
HttpRequest new_service_request(std::string_view method, std::string_view gateway_url,
                                std::string_view api_path);

// Whether a redirect from `from` to `to` stays on the same origin and on https or loopback.
[[nodiscard]] bool service_redirect_allowed(std::string_view from, std::string_view to);

// Sends `request` on the shared client and sorts the outcome.
ServiceReply send_service_request(const HttpRequest& request);

// The reply body as text: valid UTF-8 of at most kMaxReplyBodyBytes, else the read error's text.
Result<std::string_view> read_reply_text(const HttpResponse& reply);

// ---- busy gate (the process-wide registry of the page commands) ----

// "Velmor is busy and asked this app to wait; it will retry automatically [retry_after: N]",
// N being `remaining` in whole seconds, rounded down and at least 1.
std::string busy_text(std::chrono::nanoseconds remaining);

// None when `api_path` may be sent now; the busy text while a wait is pending for it.
std::optional<std::string> check_busy_gate(std::string_view api_path);

}  // namespace velmor::app
