#pragma once
// An adapter-side client of the switchboard for tests. It speaks over the real endpoint (a Unix
// socket on Linux, the named pipe on Windows) and builds every message with its own small
// MessagePack writer and its own proof code, so that it can also build the malformed and hostile
// messages a test needs, and so that the switchboard's encoder and proofs are checked against an
// independent implementation.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {
class HmacSha256;
}

namespace velmor::testing {

// The byte channel under an AdapterClient, which each system's file defines.
class AdapterChannel;
struct AdapterChannelDeleter {
  void operator()(AdapterChannel* channel) const;
};

using Key32 = std::array<std::uint8_t, 32>;
using Uuid16 = std::array<std::uint8_t, 16>;

// A MessagePack writer with explicit control over every form.
class MsgWriter {
 public:
  MsgWriter() = default;
  explicit MsgWriter(std::size_t expected_size) { out_.reserve(expected_size); }
  MsgWriter& raw(std::span<const std::uint8_t> bytes);
  MsgWriter& byte(std::uint8_t b);
  MsgWriter& map(std::uint32_t entries);                // shortest map header
  MsgWriter& array(std::uint32_t entries);              // shortest array header
  MsgWriter& str(std::string_view s);                   // shortest str form
  MsgWriter& bin(std::span<const std::uint8_t> bytes);  // shortest bin form
  MsgWriter& uint(std::uint64_t v);                     // shortest unsigned form
  MsgWriter& nil() { return byte(0xc0); }
  MsgWriter& byte_array(std::span<const std::uint8_t> bytes);  // array of shortest ints
  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// The values of an adapter's request frame, proof excluded.
struct RequestSpec {
  std::uint16_t version = 1;
  std::uint64_t sequence = 1;
  Uuid16 request_id{};
  std::string kind = "Request";  // "Request", "Response" or "Error"
  std::string route_id = "route_0123456789abcdef";
  std::vector<std::uint8_t> payload;
};

// The proofs, computed here independently of the switchboard's code.
Key32 adapter_handshake_proof(const Key32& secret, std::string_view label,
                              const Key32& server_nonce, const Key32& client_nonce);
Key32 adapter_session_key(const Key32& secret, const Key32& server_nonce,
                          const Key32& client_nonce);
// direction 1: adapter to client, 2: client to adapter.
Key32 adapter_frame_proof(const Key32& session_key, std::uint8_t direction,
                          const RequestSpec& frame);

// The map form the switchboard's own writer uses, with the given proof.
std::vector<std::uint8_t> encode_request_map(const RequestSpec& frame, const Key32& proof);
std::vector<std::uint8_t> encode_client_hello_map(std::uint16_t version, const Key32& nonce,
                                                  const Key32& proof);

// An answer frame as the switchboard writes it, read strictly in that exact form.
struct AnswerFrame {
  std::uint16_t version = 0;
  std::uint64_t sequence = 0;
  Uuid16 request_id{};
  std::string kind;
  std::string route_id;
  std::vector<std::uint8_t> payload;
  Key32 proof{};
};
std::optional<AnswerFrame> parse_answer_frame(std::span<const std::uint8_t> body);

// A public error object as the switchboard writes it.
struct ErrorObject {
  std::string code;
  std::string message;
  bool retryable = false;
  std::optional<std::string> action;
  std::string correlation_id;
};
std::optional<ErrorObject> parse_error_object(std::span<const std::uint8_t> body);

// The switchboard's endpoint named `pipe_name` for children whose runtime folder is
// `runtime_dir`: the socket in that folder on Linux, the named pipe on Windows (where the folder
// plays no part).
std::filesystem::path switchboard_endpoint_in(const std::filesystem::path& runtime_dir,
                                              std::string_view pipe_name);

class AdapterClient {
 public:
  // Connects to the endpoint; none when the connection is refused.
  static std::optional<AdapterClient> connect(const std::filesystem::path& socket_path);
  AdapterClient(AdapterClient&& other) noexcept;
  AdapterClient& operator=(AdapterClient&&) = delete;
  ~AdapterClient();

  enum class ReadStatus { frame, closed, timeout };
  // A time-out that never ends: the read waits as long as it takes, without a kernel timer per
  // wait (for benchmarks, whose plain baselines wait the same way).
  static constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();
  struct Read {
    ReadStatus status = ReadStatus::timeout;
    std::vector<std::uint8_t> body;
  };

  bool send_raw(std::span<const std::uint8_t> bytes);
  bool send_frame(std::span<const std::uint8_t> body);  // length prefix, then the body
  Read read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the server closes the connection within `timeout` without sending another byte.
  bool closed_without_bytes(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();
  // Ends the sending direction (the server then sees the end of the stream). A named pipe has
  // no half of a connection to end: on Windows the whole connection is closed.
  void shutdown_write();

  // Reads the ServerHello, checking its exact form; none when it did not come as expected.
  std::optional<Key32> read_server_hello(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The whole handshake with a fresh client nonce: hello, proof, and the ServerAuth checked.
  bool handshake(const Key32& secret, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Sends a request with the next sequence and a proof under the session key; reads the answer
  // and checks its proof. None when no well-formed, correctly proven answer came.
  std::optional<AnswerFrame> request(std::string_view payload,
                                     std::string_view route_id = "route_0123456789abcdef",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // A correctly proven frame with these values (for checks that come after the proof).
  std::vector<std::uint8_t> proven_request(const RequestSpec& spec) const;

  const Key32& server_nonce() const { return server_nonce_; }
  const Key32& client_nonce() const { return client_nonce_; }
  const Key32& session_key() const { return session_key_; }
  std::uint64_t next_sequence() const { return next_sequence_; }
  std::uint64_t next_answer_sequence() const { return next_answer_; }

 private:
  explicit AdapterClient(std::unique_ptr<AdapterChannel, AdapterChannelDeleter> channel);
  // The next frame's body inside the held bytes, valid until the next read; none with the reason
  // when it did not come whole.
  std::optional<std::span<const std::uint8_t>> take_frame(std::chrono::milliseconds timeout,
                                                          ReadStatus& status);
  // Reads until at least `n` unread bytes are held; false with the reason when they did not come.
  bool fill(std::size_t n, std::chrono::milliseconds timeout, ReadStatus& status);

  std::unique_ptr<AdapterChannel, AdapterChannelDeleter> channel_;
  // Bytes read from the socket and not yet taken: a read takes what has arrived, which may run
  // past the frame asked for.
  std::unique_ptr<std::uint8_t[]> inbox_;
  std::size_t inbox_size_ = 0;
  std::size_t inbox_begin_ = 0;            // first byte not taken
  std::size_t inbox_end_ = 0;              // one past the last byte read
  std::unique_ptr<HmacSha256> frame_mac_;  // under the session key, once the handshake is done
  Uuid16 request_id_base_{};
  Key32 server_nonce_{};
  Key32 client_nonce_{};
  Key32 session_key_{};
  std::uint64_t next_sequence_ = 1;
  std::uint64_t next_answer_ = 1;
};

}  // namespace velmor::testing
