#include "velmor/testing/service_stand_in.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "velmor/base/base64.hpp"
#include "velmor/base/random.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/testing/freed_block_scanner.hpp"

namespace velmor::testing {
namespace {

constexpr int kIoTimeoutMs = 10000;
constexpr auto kKeepAliveIdle = std::chrono::seconds(5);

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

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
  auto end = raw.find("\r\n\r\n");
  if (end != std::string_view::npos) raw = raw.substr(0, end);
  auto first = raw.find("\r\n");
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
  explicit RecordingStream(int fd) : fd_(fd) {}

  bool is_readable() const override { return pos_ < buffer_.size() || wait(POLLIN, kIoTimeoutMs); }
  bool is_writable() const override { return wait(POLLOUT, kIoTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buffer_.size()) {
      if (!wait(POLLIN, kIoTimeoutMs)) return -1;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return n;
      buffer_.assign(chunk, static_cast<size_t>(n));
      pos_ = 0;
    }
    size_t n = std::min(size, buffer_.size() - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, n);
    consumed_.append(buffer_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (silenced_ || !is_writable()) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

  bool has_buffered() const { return pos_ < buffer_.size(); }
  // Nothing more is written: the connection is dropped without an answer.
  void silence() { silenced_ = true; }
  void mark() { consumed_.clear(); }
  const std::string& consumed() const { return consumed_; }

 private:
  bool wait(short events, int timeout_ms) const {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }
  template <class Fn>
  void address(Fn fn, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fn(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(addr.sin_port);
  }

  int fd_;
  bool silenced_ = false;
  std::string buffer_;
  size_t pos_ = 0;
  std::string consumed_;
};

// The header pairs of the request that the current worker thread is serving.
thread_local const std::vector<std::pair<std::string, std::string>>* t_current_headers = nullptr;
// The connection of that request, and how its reply asks the connection to end.
thread_local RecordingStream* t_current_stream = nullptr;
thread_local int t_current_drop = 0;  // StandInReply::Drop as int

// Whether the peer has closed its end (or the connection broke), without consuming data.
bool peer_closed(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& [key, value] : headers) names.push_back(lower(key));
  return names;
}

nlohmann::json RecordedRequest::json_body() const {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "request body of " << method << " " << target << " is not JSON: " << body;
    return nullptr;
  }
  return parsed;
}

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

StandInReply StandInReply::empty(int status) {
  StandInReply reply;
  reply.status_ = status;
  reply.content_type_.clear();
  return reply;
}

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

StandInReply StandInReply::raw(std::string bytes) {
  StandInReply reply;
  reply.drop_ = Drop::close;
  reply.raw_ = std::move(bytes);
  return reply;
}

StandInReply& StandInReply::trickled(std::chrono::milliseconds gap) {
  trickle_gap_ = gap;
  return *this;
}

// ---- ServiceStandIn ----

struct ServiceStandIn::State : std::enable_shared_from_this<ServiceStandIn::State> {
  struct Route {
    std::deque<StandInReply> queue;
    std::optional<StandInReply> fallback;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Route> routes;
  std::vector<RecordedRequest> log;
  std::map<std::string, std::size_t, std::less<>> vault_in_progress;
  std::map<std::string, std::size_t, std::less<>> vault_peak;
  bool released = false;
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
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ScopedFreedBlockScanExemption service_side;  // the service's copies are not the client's
    RecordingStream stream(sock);
    std::vector<std::pair<std::string, std::string>> headers;
    // Like a real server, the last reply a connection carries says so ("Connection: close"),
    // so a client never sends on a connection that is about to close.
    constexpr int kRequestsPerConnection = 100;
    for (int served = 0; served < kRequestsPerConnection; ++served) {
      if (!stream.has_buffered() && !wait_for_next_request(sock)) break;
      stream.mark();
      bool connection_closed = false;
      t_current_stream = &stream;
      t_current_drop = 0;
      const bool last = served + 1 == kRequestsPerConnection;
      bool ok = process_request(stream, last, connection_closed, [&](httplib::Request&) {
        headers = parse_header_block(stream.consumed());
        t_current_headers = &headers;
      });
      t_current_headers = nullptr;
      t_current_stream = nullptr;
      if (t_current_drop == static_cast<int>(StandInReply::Drop::reset)) {
        // Closing with a zero linger time sends RST instead of FIN.
        linger hard{1, 0};
        ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(sock);
        return true;
      }
      if (!ok || connection_closed || t_current_drop != 0) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  bool wait_for_next_request(int fd) const {
    auto deadline = std::chrono::steady_clock::now() + kKeepAliveIdle;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->stopping || state_->closing) return false;
      }
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  std::shared_ptr<State> state_;
};

void ServiceStandIn::State::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  record.target = req.target;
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
    index = log.size();
    log.push_back(record);
    if (vault) {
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
        reply = *it->second.fallback;
      }
    }
  }
  cv.notify_all();
  if (!reply) {
    reply = StandInReply::json(404, {{"error", "no such route in the stand-in"}});
  }
  for (int depth = 0; reply->compute_ && depth < 8; ++depth) {
    StandInReply next = reply->compute_(record);
    for (auto& hook : reply->hooks_) next.hooks_.insert(next.hooks_.begin(), hook);
    if (reply->held_) next.held_ = true;
    reply = std::move(next);
  }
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
    const int fd = t_current_stream != nullptr ? t_current_stream->socket() : -1;
    std::unique_lock lock(mu);
    while (!released && !stopping) {
      if (fd >= 0 && peer_closed(fd)) {
        log[index].client_closed = std::chrono::steady_clock::now();
        cv.notify_all();
        break;
      }
      cv.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  if (reply->drop_ != StandInReply::Drop::none) {
    if (reply->raw_ && t_current_stream != nullptr) {
      const std::string& bytes = *reply->raw_;
      (void)::send(t_current_stream->socket(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    t_current_drop = static_cast<int>(reply->drop_);
    if (t_current_stream != nullptr) t_current_stream->silence();
    return;
  }

  res.status = reply->status_;
  for (const auto& [name, value] : reply->headers_) res.set_header(name, value);
  if (reply->cut_) {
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
  server_->thread = std::thread([server = server_.get()] { server->listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (!listening_stopped_.exchange(true)) server_->stop();
  if (server_->thread.joinable()) server_->thread.join();
}

std::string ServiceStandIn::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

int ServiceStandIn::port() const {
  return port_;
}

void ServiceStandIn::script(std::string_view method, std::string_view path, StandInReply reply) {
  std::lock_guard lock(state_->mu);
  state_->routes[route_key(method, path)].queue.push_back(std::move(reply));
}

void ServiceStandIn::set_default(std::string_view method, std::string_view path,
                                 StandInReply reply) {
  std::lock_guard lock(state_->mu);
  state_->routes[route_key(method, path)].fallback = std::move(reply);
}

void ServiceStandIn::stop_listening() {
  {
    std::lock_guard lock(state_->mu);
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

std::vector<RecordedRequest> ServiceStandIn::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<RecordedRequest> ServiceStandIn::requests_to(std::string_view method,
                                                         std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->log) {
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

// ---- the service's side of the contract ----

TestInstallation make_test_installation() {
  TestInstallation inst;
  fill_random(inst.seed);
  std::array<std::uint8_t, 64> secret{};
  crypto_sign_seed_keypair(inst.public_key.data(), secret.data(), inst.seed.data());
  sodium_memzero(secret.data(), secret.size());
  inst.install_id = "ins_" + sha256_hex(inst.public_key);
  inst.private_key_base64 = base64url_encode(inst.seed);
  return inst;
}

std::string make_session_token(const nlohmann::json& claims) {
  std::string header = base64_encode_string(Base64Form::url_safe,
                                            std::string_view(R"({"alg":"EdDSA","typ":"JWT"})"));
  std::string payload = base64_encode_string(Base64Form::url_safe, claims.dump());
  auto filler = random_array<16>();
  return header + "." + payload + "." + base64url_encode(filler);
}

std::string make_session_token(std::string_view sub, std::string_view sid,
                               std::chrono::seconds lifetime, std::chrono::seconds age) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::int64_t iat = now - age.count();
  return make_session_token(
      {{"sub", sub}, {"sid", sid}, {"iat", iat}, {"exp", iat + lifetime.count()}});
}

::testing::AssertionResult proof_verifies(const RecordedRequest& request,
                                          std::span<const std::uint8_t, 32> public_key,
                                          std::string_view family,
                                          std::optional<std::string> path) {
  auto install_id = request.header("X-Velmor-Install-ID");
  auto timestamp = request.header("X-Velmor-Proof-Timestamp");
  auto nonce = request.header("X-Velmor-Proof-Nonce");
  auto signature = request.header("X-Velmor-Proof-Signature");
  if (!install_id || !timestamp || !nonce || !signature) {
    return ::testing::AssertionFailure()
           << request.method << " " << request.target << " lacks an installation-proof header";
  }
  if (*install_id != "ins_" + sha256_hex(public_key)) {
    return ::testing::AssertionFailure()
           << "install id " << *install_id << " is not that of the public key";
  }
  if (timestamp->empty() || timestamp->size() > 19 || (*timestamp)[0] == '0' ||
      timestamp->find_first_not_of("0123456789") != std::string::npos) {
    return ::testing::AssertionFailure() << "timestamp " << *timestamp << " is not decimal";
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (std::llabs(std::stoll(*timestamp) - now) > 300) {
    return ::testing::AssertionFailure() << "timestamp " << *timestamp << " is not current";
  }
  auto nonce_bytes = base64_decode_vec(Base64Form::url_safe, *nonce);
  if (!nonce_bytes || nonce_bytes->size() != 16) {
    return ::testing::AssertionFailure() << "nonce " << *nonce << " is not 16 base64url bytes";
  }
  auto sig = base64_decode_vec(Base64Form::url_safe, *signature);
  if (!sig || sig->size() != crypto_sign_BYTES) {
    return ::testing::AssertionFailure() << "signature is not 64 base64url bytes";
  }
  std::string method = request.method;
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string message;
  message += constants::kInstallProofLabel;
  message += '\n' + *install_id + '\n' + method + '\n' + path.value_or(request.target) + '\n' +
             *timestamp + '\n' + *nonce + '\n' + sha256_hex(request.body) + '\n';
  message += family;
  if (crypto_sign_verify_detached(sig->data(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), public_key.data()) != 0) {
    return ::testing::AssertionFailure()
           << "signature of " << request.method << " " << path.value_or(request.target)
           << " does not verify for family " << family;
  }
  return ::testing::AssertionSuccess();
}

Result<std::string, std::string> open_envelope_header(const RecordedRequest& request,
                                                      std::string_view header_name,
                                                      const EnvelopeExpectation& expected) {
  auto envelope = request.header(header_name);
  if (!envelope) return err(std::string("no ") + std::string(header_name) + " header");
  auto opened = open_passphrase_envelope_for_tests(*envelope, expected);
  if (!opened) return err(std::move(opened).error());
  return std::string(reinterpret_cast<const char*>(opened->secret.data()), opened->secret.size());
}

}  // namespace velmor::testing
