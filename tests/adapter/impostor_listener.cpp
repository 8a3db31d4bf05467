/*
 * Runs one scripted exchange on its own thread: serve() accepts a connection, sends a framed hello
 * with a random nonce, answers the first bytes that arrive with a fixed proof, then collects input
 * until the peer closes. Only that thread writes received_, and received() joins it before
 * reading, so no lock is needed.
 */
#include "impostor_listener.hpp"

#include "velmor/base/random.hpp"
#include "velmor/testing/adapter_client.hpp"

namespace velmor::client {
namespace {

std::vector<std::uint8_t> impostor_frame(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out(4);
  // The length goes out low byte first: a body of 300 bytes gets the prefix 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(body.size() >> (8 * i));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

ImpostorListener::ImpostorListener(const std::filesystem::path& path) : endpoint_(listen_at(path)) {
  // Started in the body, when all members exist and the endpoint is claimed, so a client may
  // connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

ImpostorListener::~ImpostorListener() {
  if (thread_.joinable()) thread_.join();
}

// May be called once: the join leaves thread_ not joinable, which the destructor checks.
std::vector<std::uint8_t> ImpostorListener::received() {
  thread_.join();
  return received_;
}

void ImpostorListener::serve() {
  const auto connection = endpoint_->accept();
  if (!connection) return;
  testing::Key32 nonce{};
  fill_random(nonce);
  testing::MsgWriter hello;
  hello.map(2).str("version").uint(1).str("server_nonce").byte(0xdc).byte(0).byte(32);
  for (auto b : nonce) hello.uint(b);
  (void)connection->write_all(impostor_frame(hello.take()));
  bool answered = false;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    const std::size_t n = connection->read_some(chunk.data(), chunk.size());
    if (n == 0) break;
    received_.insert(received_.end(), chunk.begin(),
                     chunk.begin() + static_cast<std::ptrdiff_t>(n));
    // One proof goes out after the first read, even if that read held only part of a frame.
    if (!answered) {
      // A proof made with some other secret.
      testing::MsgWriter auth;
      auth.map(2).str("version").uint(1).str("proof").byte(0xdc).byte(0).byte(32);
      for (int i = 0; i < 32; ++i) auth.uint(static_cast<std::uint64_t>(i));
      (void)connection->write_all(impostor_frame(auth.take()));
      answered = true;
    }
  }
}

}  // namespace velmor::client
