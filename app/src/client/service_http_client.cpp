#include "velmor/app/client/service_http_client.hpp"

#include "velmor/base/utf8.hpp"
#include "velmor/core/net/whatwg_url.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/core/session/cooldown_registry.hpp"
#include "velmor/core/session/retry_backoff.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"

namespace velmor::app {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(8);
constexpr auto kReadWriteTimeout = std::chrono::seconds(20);
// A reply slower than this for kReadWriteTimeout is a stalled one: a service that trickles its
// reply cannot hold a command (or the refresh lock) for as long as it likes.
constexpr long kLowSpeedBytesPerSecond = 64;
constexpr auto kWholeRequestTimeout = std::chrono::seconds(60);
// A renewal holds the session refresh lock, which other processes wait for 45 s at most.
constexpr auto kRenewalTimeout = std::chrono::seconds(30);
static_assert(kRenewalTimeout < kSessionRefreshLockWait);
constexpr std::size_t kMaxRedirects = 5;
constexpr std::size_t kMaxIdleConnections = 100;
constexpr std::string_view kUnreadableBodyText = "request failed";

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

RequestFailure RequestFailure::status_failure(HttpResponse reply) {
  return RequestFailure(std::variant<HttpResponse, ClientError>(std::move(reply)));
}

RequestFailure RequestFailure::transport_failure(ClientError error) {
  return RequestFailure(std::variant<HttpResponse, ClientError>(std::move(error)));
}

const HttpClient& service_http_client() {
  static const HttpClient client(HttpClientOptions{
      .max_idle_connections = kMaxIdleConnections,
      .max_body_bytes = kMaxReplyBodyBytes,
  });
  return client;
}

bool service_redirect_allowed(std::string_view from, std::string_view to) {
  auto origin = parse_whatwg_url(from);
  auto target = parse_whatwg_url(to);
  if (!origin || !target || !origin->host || !target->host) return false;
  if (origin->scheme != target->scheme || *origin->host != *target->host ||
      origin->port != target->port) {
    return false;
  }
  return target->scheme == "https" || is_loopback_host(*target->host);
}

HttpRequest new_service_request(std::string_view method, std::string_view gateway_url,
                                std::string_view api_path) {
  const auto whole = api_path == endpoints::kTokenRefresh ? kRenewalTimeout : kWholeRequestTimeout;
  HttpRequest request =
      service_request(method, gateway_url, api_path,
                      {kConnectTimeout, kReadWriteTimeout, whole, kLowSpeedBytesPerSecond});
  request.redirects.follow = true;
  request.redirects.max_hops = kMaxRedirects;
  request.redirects.allow = service_redirect_allowed;
  request.keep_status_of_broken_body = true;
  return request;
}

ServiceReply send_service_request(const HttpRequest& request) {
  auto reply = service_http_client().send(request);
  if (!reply) return err(RequestFailure::transport_failure(std::move(reply).error()));
  if (reply->body_failure) {
    // A failure status stands when its body broke off or was too large: "request failed" is
    // its body. A success without its body is no success: the body's failure is the result.
    if (reply->status < 400) {
      return err(RequestFailure::transport_failure(std::move(*reply->body_failure)));
    }
    reply->body = SecretString(kUnreadableBodyText);
  }
  if (reply->status >= 400) return err(RequestFailure::status_failure(std::move(reply).value()));
  return std::move(reply).value();
}

Result<std::string_view> read_reply_text(const HttpResponse& reply) {
  if (reply.body.size() > kMaxReplyBodyBytes) {
    return err(std::string("reply body is larger than 10485760 bytes"));
  }
  if (!is_valid_utf8(reply.body.view())) {
    return err(std::string("reply body is not valid UTF-8"));
  }
  return reply.body.view();
}

std::string busy_text(std::chrono::nanoseconds remaining) {
  return "Velmor is busy and asked this app to wait; it will retry automatically " +
         retry_after_suffix(remaining);
}

std::optional<std::string> check_busy_gate(std::string_view api_path) {
  auto remaining = process_cooldown_registry().cooldown_remaining(api_path);
  if (!remaining) return std::nullopt;
  return busy_text(*remaining);
}

}  // namespace velmor::app
