#pragma once
// The HTTP client of the program, on libcurl, in a blocking and an asynchronous form.
//
// - Every status is a reply: a 404 or a 503 comes back as an `HttpResponse`. Only a request
//   that got no usable reply fails, with a `ClientError` whose source is `ErrorSource::http`
//   and whose code is an `HttpFailure`; its text is "<url>: <kind>: <detail>" (the URL
//   without its query or fragment).
// - A POST is sent once: when a reused connection turns out to be closed, libcurl would send
//   it again on a new one by itself; here that ends the transfer with HttpFailure::other
//   instead, since the first copy may have reached the server.
// - A request with a body but no content-type header goes without one (libcurl would add
//   "application/x-www-form-urlencoded").
// - No proxy is ever used: the proxy variables of the environment are ignored.
// - Only http and https are spoken, also after a redirect.
// - One URL parser decides where a request goes (`parse_whatwg_url`): every URL sent is that
//   parser's serialization of the request's URL, and redirects are followed here rather than
//   by libcurl: each Location is parsed against the URL it answered, the redirect policy judges
//   the serialization of the result, and exactly that text is what the next request is sent to
//   and what `HttpResponse::url` reports. A URL with credentials (user name or password) is
//   never sent.
// - Header values and bodies are kept in wiped memory (`SecretString`): they carry bearer
//   tokens, proofs, refresh tokens and passphrases. libcurl's own copies of the header lines
//   are wiped after each transfer too.
// - Connections are kept for reuse between requests of one client (`max_idle_connections`).
//
// Replies are read whole into `HttpResponse::body` by `send`, or handed over piece by piece to
// an `HttpStreamReceiver` by `receive`.
//
// An `HttpClient` is a cheap handle: copies share one pool of connections, and it may be used
// from any number of threads at once.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor {

// The code of an HTTP client failure (`ClientError::code()` when the source is
// `ErrorSource::http`).
enum class HttpFailure : int {
  // No connection could be established: name resolution, TCP connect or TLS setup failed, or
  // the connect attempt ran out of time. Nothing reached the server.
  connect = 1,
  // The server was reached, but the transfer ran out of time (the total time-out, the stall
  // time-out, or the operating system's "timed out" on an established connection).
  timeout = 2,
  // The caller asked the transfer to stop.
  cancelled = 3,
  // A redirect was not allowed: the caller's check refused it, it led to another scheme than
  // http or https, or there were more hops than allowed.
  redirect = 4,
  // Anything else after the request may have reached the server: the connection closed
  // mid-reply, a malformed reply, a send or receive error.
  other = 5,
};

// True when `error` or any error beneath it is an HTTP client failure of kind `kind`.
bool holds_http_failure(const ClientError& error, HttpFailure kind);

struct HttpHeader {
  std::string name;
  SecretString value;
};

// Reply headers in the order received; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // The first header of that name, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every header of that name, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct RedirectPolicy {
  // Off: a 3xx reply is returned to the caller as it is.
  bool follow = false;
  std::size_t max_hops = 5;
  // Asked before each hop with the URL redirected from and the URL redirected to (the parser's
  // serialization of the Location read against `from`: the URL the next request goes to);
  // false refuses the hop (HttpFailure::redirect). Empty: every http/https hop is allowed.
  std::function<bool(std::string_view from, std::string_view to)> allow;
  // Asked after `allow` with the URL redirected to and the number of requests this transfer has
  // made so far (1 at the first redirect); false refuses the hop. Empty: no further check.
  std::function<bool(std::string_view to, std::size_t requests_made)> allow_hop;
};

struct HttpRequest {
  // Declared so that the type is no aggregate: g++ 12 destroys an aggregate temporary made
  // inside a co_await expression twice (see runtime.hpp).
  HttpRequest() {}

  std::string method = "GET";
  std::string url;
  // Sent in this order after libcurl's own Host line. An `Authorization` header is not sent
  // again after a redirect. "Expect:" is never sent.
  std::vector<HttpHeader> headers;
  SecretString body;

  std::chrono::milliseconds connect_timeout{std::chrono::seconds(8)};
  // The whole transfer, redirects included; none means no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Fails the transfer once fewer than `low_speed_bytes_per_second` bytes a second moved for this
  // long: with the default of 1, once no byte moved (a read or write time-out).
  std::optional<std::chrono::milliseconds> stall_timeout;
  long low_speed_bytes_per_second = 1;
  RedirectPolicy redirects;
  // A reply whose status line and headers arrived but whose body then broke off or passed
  // `max_body_bytes`: off, it is a failure like any other; on, it comes back as an
  // `HttpResponse` with its status and headers, an empty body and `body_failure` set to that
  // failure, so that the caller can still tell which status the service gave.
  bool keep_status_of_broken_body = false;

  void add_header(std::string name, std::string_view value) {
    headers.push_back(HttpHeader{std::move(name), SecretString(value)});
  }
};

struct HttpResponse {
  HttpResponse() {}  // no aggregate, as HttpRequest

  long status = 0;
  HttpHeaders headers;
  // Bodies carry tokens (the refresh reply), so they live in wiped memory as well.
  SecretString body;
  // The URL that answered (differs from the request's after a followed redirect).
  std::string url;
  // Only with `HttpRequest::keep_status_of_broken_body`: why the body could not be read (an
  // HttpFailure::timeout or HttpFailure::other). `body` is then empty.
  std::optional<ClientError> body_failure;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
};

// Where `HttpClient::receive` hands the final reply.
struct HttpStreamReceiver {
  // Called once, when the status and headers of the final reply (not a followed redirect's)
  // have arrived; false stops the transfer (HttpFailure::cancelled).
  std::function<bool(long status, const HttpHeaders& headers)> on_head;
  // Called with each piece of the final reply's body as it arrives, in ordinary memory; false
  // stops the transfer (HttpFailure::cancelled).
  std::function<bool(std::string_view chunk)> on_chunk;
};

struct HttpClientOptions {
  // Connections kept open for reuse; 0 keeps none.
  std::size_t max_idle_connections = 16;
  // Largest reply body accepted by `send`; a longer one fails with HttpFailure::other.
  std::size_t max_body_bytes = 64u * 1024u * 1024u;
  // One more trusted CA bundle file (PEM) beside the system's store, which it adds to; empty:
  // none. A file that cannot be read fails every https request with HttpFailure::connect.
  std::string extra_ca_file{};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Blocks the calling thread until the reply or the failure. A stop requested through
  // `stop` ends the transfer promptly with HttpFailure::cancelled.
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) const;

  // The same transfer on the run time's blocking pool (see runtime.hpp). Cancelling the
  // awaiting coroutine stops the transfer and resumes the caller at once with
  // `asio::error::operation_aborted`.
  asio::awaitable<Result<HttpResponse>> send_async(HttpRequest request) const;

  // As `send`, but the final reply's body goes to `receiver` as it arrives instead of into the
  // response, whose body stays empty; status, headers and url are filled as for `send`. There
  // is no body cap here: the caller enforces its own limit by stopping the transfer. Bodies of
  // followed redirects are not passed on. Blocks the calling thread.
  Result<HttpResponse> receive(const HttpRequest& request, const HttpStreamReceiver& receiver,
                               std::stop_token stop = {}) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The standard reason phrase of an HTTP status ("Conflict" for 409), or "<unknown status
// code>" for a number without one.
std::string_view http_reason_phrase(long status);
// "409 Conflict", "599 <unknown status code>".
std::string http_status_text(long status);

}  // namespace velmor
