#pragma once
// The messages that cross the switchboard socket. Every message is one MessagePack value behind a
// 4-byte little-endian length; the field order below is the order the writer emits and the order
// of the array form that the reader accepts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor::ipc {

inline constexpr std::uint16_t kProtocolVersion = 1;
// Bounds an encoded message body in both directions (16 MiB plus 64 KiB).
inline constexpr std::size_t kMaxFrameLen = 16842752;
// Bounds the `payload` field of a received frame.
inline constexpr std::size_t kMaxPayloadLen = 16777216;

using Bytes32 = std::array<std::uint8_t, 32>;
using RequestId = std::array<std::uint8_t, 16>;

struct ServerHello {
  std::uint16_t version = kProtocolVersion;
  Bytes32 server_nonce{};
};

struct ClientHello {
  std::uint16_t version = 0;
  Bytes32 client_nonce{};
  Bytes32 proof{};
};

struct ServerAuth {
  std::uint16_t version = kProtocolVersion;
  Bytes32 proof{};
};

// The wire order of the values; the frame proof uses its own codes (see frame_checks.hpp).
enum class FrameKind : std::uint8_t { Request = 0, Response = 1, Error = 2 };

struct AuthenticatedFrame {
  std::uint16_t version = kProtocolVersion;
  std::uint64_t sequence = 0;
  RequestId request_id{};
  FrameKind kind = FrameKind::Request;
  std::string route_id;
  std::vector<std::uint8_t> payload;
  Bytes32 proof{};
};

}  // namespace velmor::ipc
