#pragma once
// A loopback HTTPS host for release artifacts: cpp-httplib's TLS server on 127.0.0.1 (ephemeral
// port) with a certificate for the IP 127.0.0.1 from a CA that `openssl` makes in the test run.
// Clients trust the CA through `ca_file()` (VELMOR_TEST_CA_FILE for the program).
//
// Each path answers as scripted: the artifact with or without a declared length, in chunks of a
// given size, cut short after some bytes, with bytes to spare after it, without end, or a
// redirect. Every request is counted.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/testing/temp_home.hpp"

namespace velmor::testing {

struct ReleaseReply {
  int status = 200;
  std::string body;
  // Content-Length: the body's size, another number, or none (chunked transfer).
  enum class Length { body, declared, none } length = Length::body;
  std::uint64_t declared_length = 0;
  std::size_t chunk_bytes = 64 * 1024;
  // Stops after this many body bytes and closes the connection.
  std::optional<std::size_t> cut_after;
  // Bytes sent after the body (no declared length).
  std::size_t extra_bytes = 0;
  // Sends chunks without end until the client leaves (no declared length).
  bool endless = false;
  // A redirect to this URL instead of a body.
  std::string location;

  static ReleaseReply artifact(std::string body) {
    ReleaseReply r;
    r.body = std::move(body);
    return r;
  }
  static ReleaseReply redirect(std::string to, int status = 302) {
    ReleaseReply r;
    r.status = status;
    r.location = std::move(to);
    return r;
  }
};

class ReleaseHost {
 public:
  // Ready to accept when the constructor returns.
  ReleaseHost();
  ~ReleaseHost();
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  // "https://127.0.0.1:<port>".
  std::string origin() const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Replaces what `path` answers.
  void serve(std::string path, ReleaseReply reply);
  std::size_t count(std::string_view path) const;
  // Body bytes written to clients so far, over all paths.
  std::uint64_t bytes_sent() const;

 private:
  struct State;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::shared_ptr<State> state_;
};

}  // namespace velmor::testing
