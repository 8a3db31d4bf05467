#include "velmor/testing/release_host.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "velmor/testing/child_process.hpp"

namespace velmor::testing {

struct ReleaseHost::State {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::map<std::string, ReleaseReply, std::less<>> replies;
  // std::less<> lets count() look up a string_view without building a string.
  std::map<std::string, std::size_t, std::less<>> counts;
  std::atomic<std::uint64_t> bytes_sent{0};
};

namespace {

void openssl(const std::vector<std::string>& args) {
  auto done = run_child("/usr/bin/openssl", args);
  if (done.exit_code != 0) throw std::runtime_error("openssl failed: " + done.err);
}

// Writes `reply` through a content provider: the body from `offset`, in chunks.
bool provide(const ReleaseReply& reply, std::atomic<std::uint64_t>& sent, std::size_t offset,
             httplib::DataSink& sink) {
  const std::size_t total = reply.body.size() + reply.extra_bytes;
  // With a body of 1000, 24 extra bytes and cut_after 500, total is 1024 and limit 500. A
  // cut_after beyond the total leaves the limit at the total.
  const std::size_t limit = reply.cut_after ? std::min(*reply.cut_after, total) : total;
  // Ignores the body and cut_after. Returning true makes httplib ask again, so this ends only when
  // a write fails.
  if (reply.endless) {
    const std::string chunk(reply.chunk_bytes, 'e');
    if (!sink.write(chunk.data(), chunk.size())) return false;
    sent += chunk.size();
    return true;
  }
  if (offset >= limit) {
    // Cut short, or fewer bytes than a declared length (whose sink has no end of its own):
    // the connection closes mid-body.
    if (reply.cut_after || !sink.done) return false;
    // Ends a chunked body properly, so the client sees a complete reply.
    sink.done();
    return true;
  }
  // The last piece may be shorter: with chunks of 400, limit 1000 and offset 800, n is 200.
  const std::size_t n = std::min(reply.chunk_bytes, limit - offset);
  std::string piece;
  piece.reserve(n);
  for (std::size_t i = offset; i < offset + n; ++i) {
    piece.push_back(i < reply.body.size() ? reply.body[i] : 'x');
  }
  if (!sink.write(piece.data(), piece.size())) return false;
  sent += piece.size();
  return true;
}

}  // namespace

ReleaseHost::ReleaseHost() : state_(std::make_shared<State>()) {
  const auto d = dir_.path();
  ca_file_ = d / "ca.pem";
  // Clients connect by address, so the certificate must name the IP in subjectAltName. The
  // temporary stream closes at the end of this statement, so the file is complete before openssl
  // reads it.
  std::ofstream(d / "host.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  // `-nodes` leaves the key unencrypted, so openssl asks for no passphrase. Clients that are to
  // accept this host need ca_file_ as their trust root.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", (d / "ca.key").string(), "-out", ca_file_.string(), "-days", "2", "-subj",
           "/CN=Velmorix Test Release CA", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           (d / "host.key").string(), "-out", (d / "host.csr").string(), "-subj", "/CN=127.0.0.1"});
  // The extensions come from host.ext at signing time; the request made above does not carry them.
  openssl({"x509", "-req", "-in", (d / "host.csr").string(), "-CA", ca_file_.string(), "-CAkey",
           (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "host.pem").string(), "-days",
           "2", "-extfile", (d / "host.ext").string()});

  state_->server =
      std::make_unique<httplib::SSLServer>((d / "host.pem").c_str(), (d / "host.key").c_str());
  if (!state_->server->is_valid()) throw std::runtime_error("the release host has no TLS setup");
  // The server lives inside State and owns this handler, so a strong pointer here would be a cycle
  // that keeps State alive for good.
  std::weak_ptr<State> weak = state_;
  state_->server->Get(".*", [weak](const httplib::Request& request, httplib::Response& response) {
    auto state = weak.lock();
    if (!state) return;
    ReleaseReply reply;
    {
      // Held only for the count and the copy, so a slow body does not block serve() or count(). A
      // path without a reply is counted before its 404.
      std::lock_guard lock(state->mutex);
      ++state->counts[request.path];
      auto it = state->replies.find(request.path);
      if (it == state->replies.end()) {
        response.status = 404;
        return;
      }
      reply = it->second;
    }
    response.status = reply.status;
    // A redirect carries no body; its status is whatever the reply was given.
    if (!reply.location.empty()) {
      response.set_header("Location", reply.location);
      return;
    }
    auto shared = std::make_shared<ReleaseReply>(std::move(reply));
    // Endless or padded bodies go out chunked, whatever length kind the reply asks for.
    const bool declared = shared->length != ReleaseReply::Length::none && !shared->endless &&
                          shared->extra_bytes == 0;
    if (declared) {
      // A declared length may exceed the body: with 1000 declared and 600 present, provide() runs
      // out at 600 and the connection closes 400 bytes short.
      const std::size_t length = shared->length == ReleaseReply::Length::declared
                                     ? static_cast<std::size_t>(shared->declared_length)
                                     : shared->body.size();
      response.set_content_provider(
          length, "application/gzip",
          [shared, state](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return provide(*shared, state->bytes_sent, offset, sink);
          });
    } else {
      auto offset = std::make_shared<std::size_t>(0);
      response.set_chunked_content_provider(
          "application/gzip", [shared, state, offset](std::size_t, httplib::DataSink& sink) {
            const std::uint64_t before = state->bytes_sent.load();
            const bool more = provide(*shared, state->bytes_sent, *offset, sink);
            *offset += static_cast<std::size_t>(state->bytes_sent.load() - before);
            return more;
          });
    }
  });
  // Binding comes before the thread starts, so the port is known and fixed by the time origin()
  // can be called.
  state_->port = state_->server->bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw std::runtime_error("the release host could not bind");
  state_->thread = std::thread([state = state_] { state->server->listen_after_bind(); });
  // Polls the server's own flag: it offers nothing to wait on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!state_->server->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the release host did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// stop() makes listen_after_bind() return; without it the join would wait forever.
ReleaseHost::~ReleaseHost() {
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string ReleaseHost::origin() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}

// Replaces an earlier reply for the path. A request already being answered keeps its own copy.
void ReleaseHost::serve(std::string path, ReleaseReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies[std::move(path)] = std::move(reply);
}

std::size_t ReleaseHost::count(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->counts.find(path);
  return it == state_->counts.end() ? 0 : it->second;
}

// Body bytes over all paths together; headers are not counted.
std::uint64_t ReleaseHost::bytes_sent() const {
  return state_->bytes_sent.load();
}

}  // namespace velmor::testing
