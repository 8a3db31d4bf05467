#include "velmor/testing/service_stand_in.hpp"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "stand_in_socket.hpp"
#include "velmor/testing/freed_block_scanner.hpp"

namespace velmor::testing {
namespace {

// Longest wait for a socket to become readable or writable within a request.
constexpr int kIoTimeoutMs = 10000;
// Longest a connection may sit between requests before the server closes it.
constexpr auto kKeepAliveIdle = std::chrono::seconds(5);

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Joins the two as in `GET /items`. Nothing is normalised, so a script must use the method's exact
// case and a path without a query.
std::string route_key(std::string_view method, std::string_view path) {
  std::string key(method);
  key += ' ';
  key += path;
  return key;
}

// The request line and header block as they came off the wire, split into (name, value) pairs
// in their order. httplib keeps headers in a sorted map, which would hide the order.
std::vector<std::pair<std::string, std::string>> parse_header_block(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Cutting at the blank line also takes the last header's line end, which is why the loop below
  // accepts a line without one.
  auto end = raw.find("\r\n\r\n");
  if (end != std::string_view::npos) raw = raw.substr(0, end);
  auto first = raw.find("\r\n");
  // A request line with nothing after it has no headers.
  if (first == std::string_view::npos) return headers;
  raw.remove_prefix(first + 2);
  while (!raw.empty()) {
    auto eol = raw.find("\r\n");
    std::string_view line = raw.substr(0, eol);
    raw = eol == std::string_view::npos ? std::string_view() : raw.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trim(line.substr(colon + 1))));
  }
  return headers;
}

// A plain socket stream for httplib that remembers the bytes it handed out since the last mark.
class RecordingStream final : public httplib::Stream {
 public:
  // The stream does not own the socket; process_and_close_socket() ends it.
  explicit RecordingStream(socket_t fd) : fd_(fd) {}

  bool is_readable() const override {
    // Bytes already received count as readable, since the socket itself may have nothing more to
    // offer.
    return pos_ < buffer_.size() || detail::socket_ready(fd_, false, kIoTimeoutMs);
  }
  bool is_writable() const override { return detail::socket_ready(fd_, true, kIoTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    // Receives only when all earlier bytes are handed out. If 300 bytes arrive and 1 is asked for,
    // 1 is copied and 299 stay for later calls. A closed peer or an error passes through as 0 or
    // less.
    if (pos_ == buffer_.size()) {
      if (!detail::socket_ready(fd_, false, kIoTimeoutMs)) return -1;
      char chunk[4096];
      const ssize_t n = detail::socket_receive(fd_, chunk, sizeof chunk);
      if (n <= 0) return n;
      buffer_.assign(chunk, static_cast<size_t>(n));
      pos_ = 0;
    }
    size_t n = std::min(size, buffer_.size() - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, n);
    // Records what httplib has taken, not what was received, so the start of a following request
    // in the same buffer is not mixed into this one's headers.
    consumed_.append(buffer_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // After silence() each write fails, so the answer httplib would still send never reaches the
    // client.
    if (silenced_ || !is_writable()) return -1;
    return detail::socket_send(fd_, ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    detail::socket_address(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    detail::socket_address(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Checked before waiting on the socket: a further request that is already in the buffer would
  // not make the socket readable again.
  bool has_buffered() const { return pos_ < buffer_.size(); }
  // Nothing more is written: the connection is dropped without an answer.
  void silence() { silenced_ = true; }
  void mark() { consumed_.clear(); }
  const std::string& consumed() const { return consumed_; }

 private:
  socket_t fd_;
  bool silenced_ = false;
  std::string buffer_;
  size_t pos_ = 0;
  std::string consumed_;
};

// The header pairs of the request that the current worker thread is serving.
thread_local const std::vector<std::pair<std::string, std::string>>* t_current_headers = nullptr;
// The connection of that request, and how its reply asks the connection to end.
thread_local RecordingStream* t_current_stream = nullptr;
// Cleared before each request and set by State::handle(); process_and_close_socket() reads it once
// the request is done.
thread_local int t_current_drop = 0;  // StandInReply::Drop as int

}  // namespace

// ---- StandInReply ----

StandInReply StandInReply::json(int status, const nlohmann::json& body) {
  StandInReply reply;
  reply.status_ = status;
  reply.body_ = body.dump();
  return reply;
}

StandInReply StandInReply::text(int status, std::string body, std::string content_type) {
  StandInReply reply;
  reply.status_ = status;
  reply.body_ = std::move(body);
  reply.content_type_ = std::move(content_type);
  return reply;
}

// Clearing the content type makes handle() send the reply without that header.
StandInReply StandInReply::empty(int status) {
  StandInReply reply;
  reply.status_ = status;
  reply.content_type_.clear();
  return reply;
}

// The function runs when the request is served, gets the recorded request and returns the reply to
// use.
StandInReply StandInReply::computed(Compute compute) {
  StandInReply reply;
  reply.compute_ = std::move(compute);
  return reply;
}

StandInReply& StandInReply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

StandInReply& StandInReply::before_reply(Hook hook) {
  hooks_.push_back(std::move(hook));
  return *this;
}

StandInReply& StandInReply::held() {
  held_ = true;
  return *this;
}

// The reply declares its full length but sends only half of the body.
StandInReply& StandInReply::cut_mid_body() {
  cut_ = true;
  return *this;
}

StandInReply StandInReply::close_without_reply() {
  StandInReply reply;
  reply.drop_ = Drop::close;
  return reply;
}

StandInReply StandInReply::reset_connection() {
  StandInReply reply;
  reply.drop_ = Drop::reset;
  return reply;
}

// The bytes go to the socket as they are, with no status line or headers added, and the connection
// then closes.
StandInReply StandInReply::raw(std::string bytes) {
  StandInReply reply;
  reply.drop_ = Drop::close;
  reply.raw_ = std::move(bytes);
  return reply;
}

// Sends one byte per gap: 20 bytes with a gap of 50 ms take about a second.
StandInReply& StandInReply::trickled(std::chrono::milliseconds gap) {
  trickle_gap_ = gap;
  return *this;
}

// ---- ServiceStandIn ----

struct ServiceStandIn::State : std::enable_shared_from_this<ServiceStandIn::State> {
  // Queued replies serve one request each, in order; after that the fallback serves without limit.
  // With neither left, the request gets a 404.
  struct Route {
    std::deque<StandInReply> queue;
    std::optional<StandInReply> fallback;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Route> routes;
  // Only grows, so an index into it stays valid while a held reply waits.
  std::vector<RecordedRequest> log;
  std::map<std::string, std::size_t, std::less<>> vault_in_progress;
  std::map<std::string, std::size_t, std::less<>> vault_peak;
  // Never set back, so replies marked as held after a release are not held either.
  bool released = false;
  // Ends held and trickled replies as well, while `closing` only keeps connections from taking
  // another request.
  bool stopping = false;
  bool closing = false;  // no further request on any connection

  void handle(const httplib::Request& req, httplib::Response& res);
};

class ServiceStandIn::Server final : public httplib::Server {
 public:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {
    // Held replies and idle keep-alive connections each occupy a worker.
    new_task_queue = [] { return new httplib::ThreadPool(64); };
    auto handler = [state = state_](const httplib::Request& req, httplib::Response& res) {
      state->handle(req, res);
    };
    // httplib only needs to accept each path here; State::handle() does the real matching.
    Get(".*", handler);
    Post(".*", handler);
    Put(".*", handler);
    Patch(".*", handler);
    Delete(".*", handler);
    Options(".*", handler);
  }

  std::thread thread;

 private:
  // Serves one connection with our own stream so that each request's header block can be kept
  // in the order it was sent.
  bool process_and_close_socket(socket_t sock) override {
    // httplib writes a reply's headers and body apart; without this the body waits for the
    // client's delayed acknowledgement (about 40 ms a reply).
    detail::socket_send_at_once(sock);
    ScopedFreedBlockScanExemption service_side;  // the service's copies are not the client's
    RecordingStream stream(sock);
    std::vector<std::pair<std::string, std::string>> headers;
    // Like a real server, the last reply a connection carries says so ("Connection: close"),
    // so a client never sends on a connection that is about to close.
    constexpr int kRequestsPerConnection = 100;
    for (int served = 0; served < kRequestsPerConnection; ++served) {
      if (!stream.has_buffered() && !wait_for_next_request(sock)) break;
      // Forgets the previous request's bytes, so consumed() starts at this one's request line.
      stream.mark();
      bool connection_closed = false;
      t_current_stream = &stream;
      t_current_drop = 0;
      const bool last = served + 1 == kRequestsPerConnection;
      // httplib calls this once it has read the headers and before it routes the request, so
      // handle() finds the pairs ready.
      bool ok = process_request(stream, last, connection_closed, [&](httplib::Request&) {
        headers = parse_header_block(stream.consumed());
        t_current_headers = &headers;
      });
      // Both point at locals of this call, and the worker thread goes on to serve other
      // connections.
      t_current_headers = nullptr;
      t_current_stream = nullptr;
      // Returns at once, so socket_close() is not called on a socket that was already reset.
      if (t_current_drop == static_cast<int>(StandInReply::Drop::reset)) {
        detail::socket_reset(sock);
        return true;
      }
      if (!ok || connection_closed || t_current_drop != 0) break;
    }
    detail::socket_close(sock);
    return true;
  }

  // Waits in steps of 50 ms, so a stop is noticed soon and not only after the full idle time. The
  // lock is dropped before each wait.
  bool wait_for_next_request(socket_t fd) const {
    auto deadline = std::chrono::steady_clock::now() + kKeepAliveIdle;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->stopping || state_->closing) return false;
      }
      switch (detail::socket_wait_readable(fd, 50)) {
        case detail::SocketWait::readable:
          return true;
        case detail::SocketWait::failed:
          return false;
        case detail::SocketWait::timed_out:
          break;
      }
    }
    return false;
  }

  std::shared_ptr<State> state_;
};

void ServiceStandIn::State::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  record.target = req.target;
  // `/a?x=1` gives `/a`; without a query, find() returns npos and the whole target is kept.
  record.path = req.target.substr(0, req.target.find('?'));
  if (t_current_headers != nullptr) record.headers = *t_current_headers;
  record.body = req.body;
  record.time = std::chrono::system_clock::now();
  record.arrival = std::chrono::steady_clock::now();

  std::optional<StandInReply> reply;
  const std::optional<std::string> vault = record.header("X-Velmor-Target-Vault-ID");
  std::size_t index = 0;
  {
    std::lock_guard lock(mu);
    // Remembers this request's place in the log, so that a held reply can later note when its
    // client closed.
    index = log.size();
    log.push_back(record);
    if (vault) {
      // Two overlapping requests for one vault bring the count to 1, then 2, and leave the peak at
      // 2 after both end.
      const std::size_t now = ++vault_in_progress[*vault];
      std::size_t& peak = vault_peak[*vault];
      peak = std::max(peak, now);
    }
    auto it = routes.find(route_key(record.method, record.path));
    if (it != routes.end()) {
      if (!it->second.queue.empty()) {
        reply = std::move(it->second.queue.front());
        it->second.queue.pop_front();
      } else if (it->second.fallback) {
        // Copied, not moved, because the fallback must serve later requests too.
        reply = *it->second.fallback;
      }
    }
  }
  // Wakes wait_for(), which counts matching entries in the log.
  cv.notify_all();
  if (!reply) {
    reply = StandInReply::json(404, {{"error", "no such route in the stand-in"}});
  }
  // A computed reply may itself be computed; eight rounds at most keep a function that returns
  // such replies forever from hanging the worker. Status, headers and body come from the new
  // reply, so hooks and the hold are carried over by hand.
  for (int depth = 0; reply->compute_ && depth < 8; ++depth) {
    StandInReply next = reply->compute_(record);
    for (auto& hook : reply->hooks_) next.hooks_.insert(next.hooks_.begin(), hook);
    if (reply->held_) next.held_ = true;
    reply = std::move(next);
  }
  // Lowers the vault's count on each return below and also if a hook throws. Its destructor takes
  // the mutex, so handle() must not still hold it when it returns.
  struct EndOfService {
    State& state;
    const std::optional<std::string>& vault;
    ~EndOfService() {
      if (!vault) return;
      std::lock_guard lock(state.mu);
      --state.vault_in_progress[*vault];
    }
  } end_of_service{*this, vault};

  for (const auto& hook : reply->hooks_) hook(record);
  if (reply->held_) {
    std::unique_lock lock(mu);
    while (!released && !stopping) {
      // A client's close does not signal the condition variable, so the loop looks for it every 10
      // ms. It is noted in the log for wait_for_client_close(), and the hold ends.
      if (t_current_stream != nullptr && detail::socket_peer_closed(t_current_stream->socket())) {
        log[index].client_closed = std::chrono::steady_clock::now();
        cv.notify_all();
        break;
      }
      cv.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  if (reply->drop_ != StandInReply::Drop::none) {
    // Sent straight to the socket, past the RecordingStream, so that httplib adds nothing to the
    // bytes.
    if (reply->raw_ && t_current_stream != nullptr) {
      const std::string& bytes = *reply->raw_;
      (void)detail::socket_send(t_current_stream->socket(), bytes.data(), bytes.size());
    }
    t_current_drop = static_cast<int>(reply->drop_);
    // httplib still writes a response after the handler returns; silencing the stream keeps it
    // from the client.
    if (t_current_stream != nullptr) t_current_stream->silence();
    return;
  }

  res.status = reply->status_;
  for (const auto& [name, value] : reply->headers_) res.set_header(name, value);
  if (reply->cut_) {
    // An empty body is replaced by 64 bytes, so there is something to cut: 64 are declared and 32
    // are sent.
    std::string body = reply->body_.empty() ? std::string(64, 'x') : reply->body_;
    std::string half = body.substr(0, body.size() / 2);
    res.set_content_provider(
        body.size(), reply->content_type_.empty() ? "application/json" : reply->content_type_,
        [half](size_t, size_t, httplib::DataSink& sink) {
          sink.write(half.data(), half.size());
          return false;  // httplib closes the connection here
        });
    return;
  }
  if (reply->trickle_gap_) {
    const std::string body = reply->body_;
    const auto gap = *reply->trickle_gap_;
    std::weak_ptr<State> weak = shared_from_this();
    res.set_content_provider(
        body.size(), reply->content_type_.empty() ? "application/json" : reply->content_type_,
        [body, gap, weak](size_t offset, size_t, httplib::DataSink& sink) {
          // One byte, then a wait that the stand-in's end cuts short.
          if (!sink.write(body.data() + offset, 1)) return false;
          auto state = weak.lock();
          if (!state) return false;
          std::unique_lock lock(state->mu);
          return !state->cv.wait_for(lock, gap, [&] { return state->stopping; });
        });
    return;
  }
  if (reply->content_type_.empty()) {
    res.body = reply->body_;
  } else {
    res.set_content(reply->body_, reply->content_type_.c_str());
  }
}

ServiceStandIn::ServiceStandIn()
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>(state_)) {
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("service stand-in: cannot bind 127.0.0.1");
  // The thread uses a plain pointer to the server, which is sound because the destructor joins the
  // thread before server_ goes.
  server_->thread = std::thread([server = server_.get()] { server->listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Returns only once the server is running, so a test can send its first request right away.
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("service stand-in: server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  port_ = port;
}

ServiceStandIn::~ServiceStandIn() {
  {
    std::lock_guard lock(state_->mu);
    // Must come before the join: the server thread ends only after its workers do, and a worker
    // with a held reply waits for this flag.
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // The exchange makes sure stop() is called once, whether or not stop_listening() came first.
  if (!listening_stopped_.exchange(true)) server_->stop();
  if (server_->thread.joinable()) server_->thread.join();
}

std::string ServiceStandIn::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

int ServiceStandIn::port() const {
  return port_;
}

// Adds to the route's queue, so repeated calls line up replies for successive requests.
void ServiceStandIn::script(std::string_view method, std::string_view path, StandInReply reply) {
  std::lock_guard lock(state_->mu);
  state_->routes[route_key(method, path)].queue.push_back(std::move(reply));
}

// Replaces an earlier default. It is used only while the route's queue is empty.
void ServiceStandIn::set_default(std::string_view method, std::string_view path,
                                 StandInReply reply) {
  std::lock_guard lock(state_->mu);
  state_->routes[route_key(method, path)].fallback = std::move(reply);
}

void ServiceStandIn::stop_listening() {
  {
    std::lock_guard lock(state_->mu);
    // Makes idle keep-alive connections close. A request being served still gets its answer, and a
    // held one goes on waiting.
    state_->closing = true;
  }
  if (!listening_stopped_.exchange(true)) server_->stop();
}

void ServiceStandIn::release_held() {
  {
    std::lock_guard lock(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
}

// Returns a copy, so the result does not change while further requests arrive.
std::vector<RecordedRequest> ServiceStandIn::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<RecordedRequest> ServiceStandIn::requests_to(std::string_view method,
                                                         std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->log) {
    // The path is compared without its query, and the method's case must match.
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t ServiceStandIn::count(std::string_view method, std::string_view path) const {
  return requests_to(method, path).size();
}

bool ServiceStandIn::wait_for(std::string_view method, std::string_view path, std::size_t n,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& r : state_->log) {
      if (r.method == method && r.path == path) ++seen;
    }
    return seen >= n;
  });
}

bool ServiceStandIn::wait_for_client_close(std::size_t index,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    // The index is that of requests(), over all routes. Only a held reply notes its client's
    // close, so for other requests this runs into the timeout.
    return index < state_->log.size() && state_->log[index].client_closed.has_value();
  });
}

std::size_t ServiceStandIn::in_progress(std::string_view vault_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->vault_in_progress.find(vault_id);
  return it == state_->vault_in_progress.end() ? 0 : it->second;
}

std::size_t ServiceStandIn::peak_in_progress(std::string_view vault_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->vault_peak.find(vault_id);
  return it == state_->vault_peak.end() ? 0 : it->second;
}

Result<std::string, std::string> open_envelope_header(const RecordedRequest& request,
                                                      std::string_view header_name,
                                                      const EnvelopeExpectation& expected) {
  auto envelope = request.header(header_name);
  if (!envelope) return err(std::string("no ") + std::string(header_name) + " header");
  auto opened = open_passphrase_envelope_for_tests(*envelope, expected);
  if (!opened) return err(std::move(opened).error());
  // Built from pointer and length, so zero bytes in the secret are kept.
  return std::string(reinterpret_cast<const char*>(opened->secret.data()), opened->secret.size());
}

}  // namespace velmor::testing
