/*
 * Computes the keyed proof of a frame and checks received frames against it. Both checks test
 * version and payload size first, then recompute the proof through the caller's prover, and look
 * at kind and sequence only once it matches. The caller keeps the sequence counters; nothing here
 * advances them.
 */
#include "velmor/ipc/frame_checks.hpp"

#include <limits>

#include "velmor/core/constants.hpp"
#include "velmor/ipc/handshake.hpp"

namespace velmor::ipc {
namespace {

// Writes the low `width` bytes of `v`, least significant first: 300 at width 2 becomes 0x2c, 0x01.
// Higher bytes are dropped silently, and `width` must not exceed 8.
void put_le(std::uint8_t* out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint8_t proof_kind_code(FrameKind kind) {
  return static_cast<std::uint8_t>(kind) + 1;
}

}  // namespace

// The direction is part of the input, so a frame proven for one way fails the check of the other.
// Both lengths are included, so bytes cannot move between route id and payload under the same
// proof. Calls on one prover must not overlap, as they share `mac_`.
Sha256Digest FrameProver::prove(FrameDirection direction, const AuthenticatedFrame& frame) {
  // direction, version, sequence, request id, kind, route id length
  std::uint8_t head[1 + 2 + 8 + 16 + 1 + 4];
  head[0] = static_cast<std::uint8_t>(direction);
  put_le(head + 1, frame.version, 2);
  put_le(head + 3, frame.sequence, 8);
  std::copy(frame.request_id.begin(), frame.request_id.end(), head + 11);
  head[27] = proof_kind_code(frame.kind);
  put_le(head + 28, frame.route_id.size(), 4);
  std::uint8_t payload_len[4];
  put_le(payload_len, frame.payload.size(), 4);

  mac_.restart()
      .update(constants::kFrameProofLabel)
      .update(head)
      .update(frame.route_id)
      .update(payload_len)
      .update(frame.payload);
  return mac_.finish();
}

Sha256Digest frame_proof(std::span<const std::uint8_t, 32> session_key, FrameDirection direction,
                         const AuthenticatedFrame& frame) {
  return FrameProver(session_key).prove(direction, frame);
}

bool is_valid_route_id(std::string_view route_id) {
  // Accepted up front because its 12 characters would fail the minimum below.
  if (route_id == "route_legacy") return true;
  // The limits include the six-character prefix, so 10 to 90 characters follow it.
  if (route_id.size() < 16 || route_id.size() > 96) return false;
  if (route_id.substr(0, 6) != "route_") return false;
  for (char c : route_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status<> check_request_frame(const AuthenticatedFrame& frame,
                             std::span<const std::uint8_t, 32> session_key,
                             std::uint64_t expected_sequence) {
  FrameProver prover(session_key);
  return check_request_frame(frame, prover, expected_sequence);
}

Status<> check_request_frame(const AuthenticatedFrame& frame, FrameProver& prover,
                             std::uint64_t expected_sequence) {
  if (frame.version != kProtocolVersion) return err(ClientError("protocol version mismatch"));
  if (frame.payload.size() > kMaxPayloadLen) {
    return err(ClientError("payload exceeds local IPC limit"));
  }
  if (!is_valid_route_id(frame.route_id)) return err(ClientError("invalid route id"));
  const Sha256Digest expected = prover.prove(FrameDirection::adapter_to_client, frame);
  if (!constant_time_eq32(expected, frame.proof)) {
    return err(ClientError("frame authentication failed"));
  }
  if (frame.kind != FrameKind::Request || frame.sequence != expected_sequence) {
    return err(ClientError("local IPC request replay or sequence violation"));
  }
  // Refused even with a valid proof, so that a caller can add one after each success without
  // wrapping to 0.
  if (expected_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return err(ClientError("local IPC request sequence exhausted"));
  }
  return {};
}

Status<> check_answer_frame(const AuthenticatedFrame& frame, FrameProver& prover,
                            std::uint64_t expected_sequence) {
  if (frame.version != kProtocolVersion) return err(ClientError("protocol version mismatch"));
  if (frame.payload.size() > kMaxPayloadLen) {
    return err(ClientError("payload exceeds local IPC limit"));
  }
  const Sha256Digest expected = prover.prove(FrameDirection::client_to_adapter, frame);
  if (!constant_time_eq32(expected, frame.proof)) {
    return err(ClientError("frame authentication failed"));
  }
  // Each kind but a request passes, so error answers use up sequence numbers just as responses do.
  if (frame.kind == FrameKind::Request || frame.sequence != expected_sequence) {
    return err(ClientError("local IPC response replay or sequence violation"));
  }
  return {};
}

}  // namespace velmor::ipc
