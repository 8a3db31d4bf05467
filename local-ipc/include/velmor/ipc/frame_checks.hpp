#pragma once
// The proof that binds every frame after the handshake to its connection, direction and place
// in the sequence, and the checks an incoming request frame must pass before it is handled.

#include <cstdint>
#include <span>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/ipc/messages.hpp"

namespace velmor::ipc {

enum class FrameDirection : std::uint8_t { adapter_to_client = 1, client_to_adapter = 2 };

// HMAC-SHA256 under the session key over the frame proof label, the direction, version,
// sequence, request id, kind code (Request 1, Response 2, Error 3), the route id and the
// payload, each variable field behind its u32 LE length. The proof field itself is left out.
Sha256Digest frame_proof(std::span<const std::uint8_t, 32> session_key, FrameDirection direction,
                         const AuthenticatedFrame& frame);

// The same proof for every frame of one session, with the key set up once.
class FrameProver {
 public:
  explicit FrameProver(std::span<const std::uint8_t, 32> session_key) : mac_(session_key) {}
  Sha256Digest prove(FrameDirection direction, const AuthenticatedFrame& frame);

 private:
  HmacSha256 mac_;
};

// `route_legacy`, or 16 to 96 ASCII letters, digits, `-` and `_` beginning with `route_`.
[[nodiscard]] bool is_valid_route_id(std::string_view route_id);

// The checks of an incoming request frame, in this order: version, payload size, route id, proof
// (direction adapter to client), then kind and sequence, then sequence exhaustion. The error
// text names the first check that failed. The caller raises its expected sequence afterwards.
Status<> check_request_frame(const AuthenticatedFrame& frame,
                             std::span<const std::uint8_t, 32> session_key,
                             std::uint64_t expected_sequence);
Status<> check_request_frame(const AuthenticatedFrame& frame, FrameProver& prover,
                             std::uint64_t expected_sequence);

// The adapter's checks of an answer frame, in this order: version, payload size, proof (direction
// client to adapter), then kind (Response or Error) and sequence. Which request it answers is
// the caller's to match.
Status<> check_answer_frame(const AuthenticatedFrame& frame, FrameProver& prover,
                            std::uint64_t expected_sequence);

}  // namespace velmor::ipc
