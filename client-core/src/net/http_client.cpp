#include "velmor/core/net/http_client.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/ip/address_v6.hpp>
#include <cstring>
#include <mutex>

#include "curl_wiping_allocator.hpp"
#include "extra_certificates.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/net/whatwg_url.hpp"

namespace velmor {
namespace {

using Clock = std::chrono::steady_clock;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Error texts name the URL without its query or fragment, and without credentials that a URL
// that was never sent may hold.
std::string url_for_text(std::string_view url) {
  auto cut = url.find_first_of("?#");
  std::string text(url.substr(0, cut));
  const auto scheme_end = text.find("://");
  if (scheme_end != std::string::npos) {
    const auto authority = scheme_end + 3;
    const auto authority_end = text.find_first_of("/\\", authority);
    const auto at = text.rfind('@', authority_end == std::string::npos ? text.npos : authority_end);
    if (at != std::string::npos && at >= authority) text.erase(authority, at + 1 - authority);
  }
  return text;
}

std::string_view trim_header_text(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init_wiping(CURL_GLOBAL_DEFAULT); });
}

// A header list whose lines are wiped before libcurl frees them: they hold tokens.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (curl_slist* p = list_; p != nullptr; p = p->next) {
      if (p->data != nullptr) sodium_memzero(p->data, std::strlen(p->data));
    }
    curl_slist_free_all(list_);
  }
  bool append(std::string_view line_text) {
    SecretString line(line_text);  // NUL-terminated copy in wiped memory
    curl_slist* next = curl_slist_append(list_, line.data());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// One pooled transfer handle. Each easy handle runs in a multi handle of its own so that a
// stop request can wake the transfer at once (curl_multi_wakeup) instead of waiting for the
// next progress tick; the multi handle also keeps the live connections for reuse.
struct Connection {
  Connection() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Connection() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool valid() const { return multi != nullptr && easy != nullptr; }
  CURLM* multi;
  CURL* easy;
};

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct HopReceiver {
  CURL* easy = nullptr;
  HttpHeaders headers;
  SecretString body;
  std::size_t max_body = 0;
  bool body_too_large = false;
  bool interim_reply = false;     // the status line seen last was a 1xx
  bool headers_complete = false;  // the final reply's header block has ended
  bool send_once = false;         // a POST: never sent a second time
  int sends = 0;
  bool resend_refused = false;
  // Redirects are followed: a redirect reply that names a Location is not the final reply, and
  // its body is dropped unread.
  bool following = false;
  bool skip_body = false;
  // `receive`: the final reply goes here instead of into `body`.
  const HttpStreamReceiver* stream = nullptr;
  bool head_passed = false;
  bool stopped_by_receiver = false;
};

// At the end of a reply's header block: decides whether this is the final reply and, when it is
// streamed, hands over its head. False stops the transfer.
bool on_header_block_end(HopReceiver& r) {
  long status = 0;
  curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &status);
  if (r.following && is_followed_redirect(status) && r.headers.get("location")) {
    r.skip_body = true;
    return true;
  }
  if (r.stream == nullptr || r.head_passed) return true;
  r.head_passed = true;
  if (r.stream->on_head && !r.stream->on_head(status, r.headers)) {
    r.stopped_by_receiver = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<HopReceiver*>(user);
  std::string_view line(data, size * count);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    r->headers = HttpHeaders();  // a new response (after 100 Continue, say) starts over
    auto space = line.find(' ');
    r->interim_reply =
        space != std::string_view::npos && line.size() > space + 1 && line[space + 1] == '1';
    return size * count;
  }
  if (trim_header_text(line).empty()) {
    if (!r->interim_reply && !r->headers_complete) {
      r->headers_complete = true;
      if (!on_header_block_end(*r)) return 0;
    }
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    r->headers.add(std::string(trim_header_text(line.substr(0, colon))),
                   std::string(trim_header_text(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<HopReceiver*>(user);
  std::size_t n = size * count;
  if (r->skip_body) return n;
  if (r->stream != nullptr) {
    if (r->stream->on_chunk && !r->stream->on_chunk(std::string_view(data, n))) {
      r->stopped_by_receiver = true;
      return 0;
    }
    return n;
  }
  if (r->body.size() + n > r->max_body) {
    r->body_too_large = true;
    return 0;
  }
  r->body.append(std::string_view(data, n));
  return n;
}

// Called by libcurl right before it sends the request on a connection. A second call in one
// transfer is libcurl re-sending on a fresh connection after a reused one died.
int on_before_send(void* user, char*, char*, int, int) {
  auto* r = static_cast<HopReceiver*>(user);
  if (++r->sends > 1 && r->send_once) {
    r->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// The kind of a failure in words. The ones that mean the server could not be reached, or
// stopped answering, each name the connection: the page recognises a connection problem by
// that word and shows the user a plain line for it, while the full text keeps the detail.
ClientError failure(HttpFailure kind, std::string_view url, std::string_view detail,
                    bool tls = false) {
  std::string_view phrase;
  switch (kind) {
    case HttpFailure::connect:
      phrase = tls ? "secure connection to the server failed"
                   : "could not open a connection to the server";
      break;
    case HttpFailure::timeout:
      phrase = "connection timed out";
      break;
    case HttpFailure::cancelled:
      phrase = "request cancelled";
      break;
    case HttpFailure::redirect:
      phrase = "redirect refused";
      break;
    case HttpFailure::other:
      phrase = "connection interrupted during the transfer";
      break;
  }
  std::string text = url_for_text(url);
  text += ": ";
  text += phrase;
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return ClientError(ErrorSource::http, static_cast<int>(kind), std::move(text));
}

bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// Codes that libcurl gives when no connection could be opened. Some of them it also gives after
// the request went out (CURLE_UNSUPPORTED_PROTOCOL for a reply that is not HTTP, say), so they
// name a connect failure only together with `request_went_out` being false.
bool is_connect_code(CURLcode code) {
  if (is_tls_code(code)) return true;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return true;
    default:
      return false;
  }
}

// Whether any byte of a request went out in this transfer, by the transfer's own counters: the
// bytes of the request heads libcurl issued and of the bodies it uploaded.
bool request_went_out(CURL* easy) {
  long head_bytes = 0;
  curl_off_t body_bytes = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &head_bytes);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &body_bytes);
  return head_bytes > 0 || body_bytes > 0;
}

// Whether the failure lies in the TLS handshake: a TLS error before the request went out, or a
// time-out after the TCP connection stood but before the handshake finished.
bool tls_setup_failed(CURL* easy, CURLcode code, std::string_view url) {
  if (is_tls_code(code)) return !request_went_out(easy);
  if (code != CURLE_OPERATION_TIMEDOUT) return false;
  curl_off_t connect_us = 0, app_us = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &app_us);
  bool tls = url.size() >= 6 && ascii_iequal(url.substr(0, 6), "https:");
  return tls && connect_us != 0 && app_us == 0;
}

// A failure after the request went out is never a connect failure: the service may have acted on
// the request, and the reply it sent, if any, could not be read.
HttpFailure classify_curl(CURL* easy, CURLcode code, std::string_view url) {
  const bool sent = request_went_out(easy);
  if (is_connect_code(code)) return sent ? HttpFailure::other : HttpFailure::connect;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // A connect or TLS handshake that never finished counts as no connection at all.
    curl_off_t connect_us = 0, app_us = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &app_us);
    bool tls = url.size() >= 6 && ascii_iequal(url.substr(0, 6), "https:");
    if (!sent && (connect_us == 0 || (tls && app_us == 0))) return HttpFailure::connect;
    return HttpFailure::timeout;
  }
  if (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    // The socket error as the system names it (ETIMEDOUT, or WSAETIMEDOUT on Windows).
    if (os_errno == asio::error::timed_out) return HttpFailure::timeout;
  }
  return HttpFailure::other;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, name)) return true;
  }
  return false;
}

long to_ms(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<long long>(1, d.count()));
}

// A URL handle of libcurl's own, freed with it.
class CurlUrl {
 public:
  CurlUrl() : handle_(curl_url()) {}
  ~CurlUrl() {
    if (handle_ != nullptr) curl_url_cleanup(handle_);
  }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  CURLU* get() const { return handle_; }

  // The part as libcurl reads it; empty when it has none.
  std::string part(CURLUPart which, unsigned int flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(handle_, which, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }

 private:
  CURLU* handle_;
};

bool same_host(const std::string& ours, const std::string& theirs) {
  if (ours.size() > 2 && ours.front() == '[' && theirs.size() > 2 && theirs.front() == '[') {
    // libcurl writes IPv6 addresses in its own normal form; compare the addresses.
    std::error_code x_error, y_error;
    const auto a = asio::ip::make_address_v6(ours.substr(1, ours.size() - 2), x_error);
    const auto b = asio::ip::make_address_v6(theirs.substr(1, theirs.size() - 2), y_error);
    return !x_error && !y_error && a == b;
  }
  return ascii_iequal(ours, theirs);
}

// Hands libcurl the parser's serialization of `target` as a URL handle, after checking that
// libcurl reads the same scheme, host and port from it and no credentials: the request goes
// where the parser says or nowhere.
bool load_url(CurlUrl& handle, const WhatwgUrl& target, const std::string& text) {
  if (handle.get() == nullptr) return false;
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  if (!handle.part(CURLUPART_USER).empty() || !handle.part(CURLUPART_PASSWORD).empty()) {
    return false;
  }
  const std::uint16_t port = target.port ? *target.port : (target.scheme == "https" ? 443 : 80);
  return target.host && handle.part(CURLUPART_SCHEME) == target.scheme &&
         same_host(*target.host, handle.part(CURLUPART_HOST)) &&
         handle.part(CURLUPART_PORT, CURLU_DEFAULT_PORT) == std::to_string(port);
}

// The URL a request may be sent to, as the parser reads it: http or https, no credentials.
// Failure texts name the problem, never the input.
Result<WhatwgUrl> sendable_url(std::string_view text, const WhatwgUrl* base) {
  auto parsed = base != nullptr ? parse_whatwg_url(text, *base) : parse_whatwg_url(text);
  if (!parsed) return err(ClientError("invalid URL: " + parsed.error().message()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return err(ClientError("only http and https URLs are allowed"));
  }
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return err(ClientError("URLs with credentials are not sent"));
  }
  return parsed;
}

}  // namespace

bool holds_http_failure(const ClientError& error, HttpFailure kind) {
  for (const ClientError* e = &error; e != nullptr; e = e->cause()) {
    if (e->source() == ErrorSource::http && e->code() == static_cast<int>(kind)) return true;
  }
  return false;
}

void HttpHeaders::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (ascii_iequal(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_) {
    if (ascii_iequal(n, name)) out.emplace_back(v);
  }
  return out;
}

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions o) : options(std::move(o)) {
    extra_certificates.load(options.extra_ca_file);
  }

  std::unique_ptr<Connection> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    return std::make_unique<Connection>();
  }

  void give_back(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex);
    if (idle.size() < options.max_idle_connections) idle.push_back(std::move(c));
  }

  struct Hop {
    std::string_view method;
    const WhatwgUrl* target;
    std::string_view url;  // the serialization of `target`
    const std::vector<HttpHeader>* headers;
    bool drop_authorization;
    const SecretString* body;  // null: no body
  };

  Result<HttpResponse> send(const HttpRequest& request, const HttpStreamReceiver* stream,
                            std::stop_token stop);
  Result<HttpResponse> perform(Connection& c, const HttpRequest& request, const Hop& hop,
                               const HttpStreamReceiver* stream,
                               std::optional<Clock::time_point> deadline, std::stop_token& stop);

  const HttpClientOptions options;
  ExtraCertificates extra_certificates;
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;
};

Result<HttpResponse> HttpClient::Impl::perform(Connection& c, const HttpRequest& request,
                                               const Hop& hop, const HttpStreamReceiver* stream,
                                               std::optional<Clock::time_point> deadline,
                                               std::stop_token& stop) {
  CURL* easy = c.easy;
  curl_easy_reset(easy);
  std::string url(hop.url);
  char errbuf[CURL_ERROR_SIZE] = {0};
  HopReceiver receiver;
  receiver.easy = easy;
  receiver.max_body = options.max_body_bytes;
  receiver.following = request.redirects.follow;
  receiver.stream = stream;

  CurlUrl target;
  if (!load_url(target, *hop.target, url)) {
    return err(failure(HttpFailure::connect, url, "the URL cannot be handed to the transfer"));
  }

  HeaderList headers;
  bool ok = true;
  for (const auto& h : *hop.headers) {
    if (hop.drop_authorization && ascii_iequal(h.name, "authorization")) continue;
    SecretString line(h.name);
    line.append(": ");
    line.append(h.value.view());
    // An empty value would make libcurl drop the header; "Name;" sends it empty.
    if (h.value.empty()) {
      line = SecretString(h.name);
      line.append(";");
    }
    ok = ok && headers.append(line.view());
  }
  ok = ok && headers.append("Expect:");
  // libcurl names a form content type for any body sent without one.
  if (hop.body != nullptr && !has_header(*hop.headers, "content-type")) {
    ok = ok && headers.append("Content-Type:");
  }
  if (!ok) return err(failure(HttpFailure::other, url, "out of memory"));

  curl_easy_setopt(easy, CURLOPT_CURLU, target.get());
  curl_easy_setopt(easy, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
  if (!extra_certificates.empty()) extra_certificates.apply(easy);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &receiver);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &receiver);
  receiver.send_once = ascii_iequal(hop.method, "POST");
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_before_send);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &receiver);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_ms(request.connect_timeout));
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return err(failure(HttpFailure::timeout, url, "deadline passed"));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, to_ms(left));
  }
  if (request.stall_timeout) {
    long secs = static_cast<long>((request.stall_timeout->count() + 999) / 1000);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                     std::max(1L, request.low_speed_bytes_per_second));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, secs));
  }

  if (ascii_iequal(hop.method, "GET") && hop.body == nullptr) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (ascii_iequal(hop.method, "HEAD")) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.body != nullptr) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(hop.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
    }
    if (!ascii_iequal(hop.method, "POST") || hop.body == nullptr) {
      std::string m(hop.method);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
  }

  if (curl_multi_add_handle(c.multi, easy) != CURLM_OK) {
    return err(failure(HttpFailure::other, url, "could not start transfer"));
  }
  bool cancelled = false;
  {
    std::stop_callback wake(stop, [&c] { curl_multi_wakeup(c.multi); });
    int running = 1;
    while (running != 0) {
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      if (curl_multi_perform(c.multi, &running) != CURLM_OK) break;
      if (running == 0) break;
      curl_multi_poll(c.multi, nullptr, 0, 1000, nullptr);
    }
  }
  CURLcode code = CURLE_OK;
  bool finished = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(c.multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      code = msg->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(c.multi, easy);
  std::string_view detail = errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(code);

  if (cancelled || receiver.stopped_by_receiver) {
    return err(failure(HttpFailure::cancelled, url, ""));
  }
  if (!finished) return err(failure(HttpFailure::other, url, "transfer did not finish"));
  if (receiver.resend_refused) {
    return err(failure(HttpFailure::other, url,
                       "the connection closed before the reply; the request is not sent again"));
  }
  std::optional<ClientError> broken;
  if (receiver.body_too_large) {
    broken = failure(HttpFailure::other, url, "reply body too large");
  } else if (code != CURLE_OK) {
    broken =
        failure(classify_curl(easy, code, url), url, detail, tls_setup_failed(easy, code, url));
  }
  HttpResponse response;
  if (broken) {
    if (!request.keep_status_of_broken_body || !receiver.headers_complete) {
      return err(std::move(*broken));
    }
    response.body_failure = std::move(broken);
    receiver.body.clear();
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(receiver.headers);
  response.body = std::move(receiver.body);
  response.url = url;
  return response;
}

Result<HttpResponse> HttpClient::Impl::send(const HttpRequest& request,
                                            const HttpStreamReceiver* stream,
                                            std::stop_token stop) {
  curl_global_once();
  auto first = sendable_url(request.url, nullptr);
  if (!first) return err(failure(HttpFailure::connect, request.url, first.error().message()));
  WhatwgUrl target = std::move(first).value();
  std::string url = target.serialize();
  if (!extra_certificates.error().empty() && target.scheme == "https") {
    return err(failure(HttpFailure::connect, url, extra_certificates.error(), true));
  }
  auto conn = take();
  if (!conn->valid()) return err(failure(HttpFailure::other, url, "out of memory"));

  std::optional<Clock::time_point> deadline;
  if (request.total_timeout) deadline = Clock::now() + *request.total_timeout;

  std::string method = request.method;
  bool with_body =
      !(ascii_iequal(method, "GET") || ascii_iequal(method, "HEAD")) || !request.body.empty();
  bool redirected = false;
  for (std::size_t hops = 0;; ++hops) {
    Hop hop{method,           &target,    url,
            &request.headers, redirected, with_body ? &request.body : nullptr};
    auto result = perform(*conn, request, hop, stream, deadline, stop);
    if (!result) {
      give_back(std::move(conn));
      return result;
    }
    const auto location = result->header("location");
    if (!request.redirects.follow || !is_followed_redirect(result->status) || !location) {
      give_back(std::move(conn));
      return result;
    }
    auto refuse = [&](std::string detail) {
      give_back(std::move(conn));
      return err(failure(HttpFailure::redirect, url, detail));
    };
    if (hops + 1 > request.redirects.max_hops) return refuse("too many redirects");
    auto next = parse_whatwg_url(trim_header_text(*location), target);
    if (!next) return refuse("redirect target is not a valid URL: " + next.error().message());
    if (!next->username.empty() || !next->password.empty()) {
      return refuse("redirect to a URL with credentials refused");
    }
    const std::string to = next->serialize();
    if ((next->scheme != "http" && next->scheme != "https") ||
        (request.redirects.allow && !request.redirects.allow(url, to)) ||
        (request.redirects.allow_hop && !request.redirects.allow_hop(to, hops + 1))) {
      return refuse("redirect to " + url_for_text(to) + " refused");
    }
    long status = result->status;
    // 303, and 301/302 after a POST, continue as GET without the body, as browsers do.
    if ((status == 303 && !ascii_iequal(method, "HEAD")) ||
        ((status == 301 || status == 302) && ascii_iequal(method, "POST"))) {
      method = "GET";
      with_body = false;
    }
    target = std::move(next).value();
    url = to;
    redirected = true;
  }
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>(options)) {}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  return impl_->send(request, nullptr, std::move(stop));
}

Result<HttpResponse> HttpClient::receive(const HttpRequest& request,
                                         const HttpStreamReceiver& receiver,
                                         std::stop_token stop) const {
  return impl_->send(request, &receiver, std::move(stop));
}

asio::awaitable<Result<HttpResponse>> HttpClient::send_async(HttpRequest request) const {
  auto transfer = [impl = impl_, req = std::move(request)](std::stop_token stop) {
    return impl->send(req, nullptr, std::move(stop));
  };
  co_return co_await run_blocking(std::move(transfer));
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string http_status_text(long status) {
  std::string text = std::to_string(status);
  text += ' ';
  text += http_reason_phrase(status);
  return text;
}

}  // namespace velmor
