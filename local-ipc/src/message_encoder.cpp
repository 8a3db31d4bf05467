// The writer of both ends: one fixed MessagePack form per message, byte for byte what the
// peer expects. Kept free of any MessagePack library so that every byte is visible here.

#include <cstring>
#include <string_view>

#include "velmor/ipc/message_codec.hpp"

namespace velmor::ipc {
namespace {

class Writer {
 public:
  explicit Writer(std::size_t expected) { out_.reserve(expected); }

  void byte(std::uint8_t b) { out_.push_back(b); }

  void uint(std::uint64_t v) {
    if (v <= 0x7f) {
      byte(static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
      byte(0xcc);
      big_endian(v, 1);
    } else if (v <= 0xffff) {
      byte(0xcd);
      big_endian(v, 2);
    } else if (v <= 0xffffffffu) {
      byte(0xce);
      big_endian(v, 4);
    } else {
      byte(0xcf);
      big_endian(v, 8);
    }
  }

  void str(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 32) {
      byte(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n < 256) {
      byte(0xd9);
      big_endian(n, 1);
    } else if (n < 65536) {
      byte(0xda);
      big_endian(n, 2);
    } else {
      byte(0xdb);
      big_endian(n, 4);
    }
    out_.insert(out_.end(), s.begin(), s.end());
  }

  // An array of byte values, each in its shortest unsigned form.
  void byte_array(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    if (n < 16) {
      byte(static_cast<std::uint8_t>(0x90 | n));
    } else if (n < 65536) {
      byte(0xdc);
      big_endian(n, 2);
    } else {
      byte(0xdd);
      big_endian(n, 4);
    }
    byte_elements(bytes);
  }

  // A 32-byte value: always array16 with count 32, as the adapter's reader was written for.
  void bytes32(const Bytes32& value) {
    byte(0xdc);
    byte(0x00);
    byte(0x20);
    byte_elements(value);
  }

  void bin16(const RequestId& id) {
    byte(0xc4);
    byte(0x10);
    out_.insert(out_.end(), id.begin(), id.end());
  }

  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void big_endian(std::uint64_t v, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }

  // Sized exactly first, then filled through a pointer: payloads reach 16 MiB, and a byte at a
  // time through push_back would dominate the cost of an answer.
  void byte_elements(std::span<const std::uint8_t> bytes) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    const std::uint8_t* in = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, in + i, 8);
      // The high bits moved to the bottom of each byte, summed by one multiplication.
      high += static_cast<std::size_t>((((word & kHighBits) >> 7) * 0x0101010101010101ull) >> 56);
    }
    for (; i < n; ++i) high += in[i] >> 7;

    const std::size_t start = out_.size();
    // One spare byte lets the loop below store two bytes for every high element.
    out_.resize(start + n + high + 1);
    std::uint8_t* p = out_.data() + start;
    i = 0;
    while (i < n) {
      // Runs of bytes below 0x80 are their own encoding: copied whole.
      std::size_t j = i;
      while (j + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, in + j, 8);
        if ((word & kHighBits) != 0) break;
        j += 8;
      }
      while (j < n && in[j] < 0x80) ++j;
      if (j != i) {
        std::memcpy(p, in + i, j - i);
        p += j - i;
        i = j;
        continue;
      }
      const std::uint8_t b = in[i++];
      p[0] = 0xcc;
      p[1] = b;
      p += 2;
    }
    out_.pop_back();
  }

  std::vector<std::uint8_t> out_;
};

std::string_view kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::Request:
      return "Request";
    case FrameKind::Response:
      return "Response";
    case FrameKind::Error:
      return "Error";
  }
  return "Error";
}

}  // namespace

std::vector<std::uint8_t> encode_server_hello(const ServerHello& hello) {
  Writer w(90);
  w.byte(0x82);
  w.str("version");
  w.uint(hello.version);
  w.str("server_nonce");
  w.bytes32(hello.server_nonce);
  return w.take();
}

std::vector<std::uint8_t> encode_server_auth(const ServerAuth& auth) {
  Writer w(83);
  w.byte(0x82);
  w.str("version");
  w.uint(auth.version);
  w.str("proof");
  w.bytes32(auth.proof);
  return w.take();
}

std::vector<std::uint8_t> encode_client_hello(const ClientHello& hello) {
  Writer w(128);
  w.byte(0x83);
  w.str("version");
  w.uint(hello.version);
  w.str("client_nonce");
  w.bytes32(hello.client_nonce);
  w.str("proof");
  w.bytes32(hello.proof);
  return w.take();
}

std::vector<std::uint8_t> encode_authenticated_frame(const AuthenticatedFrame& frame) {
  Writer w(160 + frame.route_id.size() + frame.payload.size());
  w.byte(0x87);
  w.str("version");
  w.uint(frame.version);
  w.str("sequence");
  w.uint(frame.sequence);
  w.str("request_id");
  w.bin16(frame.request_id);
  w.str("kind");
  w.str(kind_name(frame.kind));
  w.str("route_id");
  w.str(frame.route_id);
  w.str("payload");
  w.byte_array(frame.payload);
  w.str("proof");
  w.bytes32(frame.proof);
  return w.take();
}

std::vector<std::uint8_t> encode_public_ipc_error(const PublicIpcError& error) {
  Writer w(128 + error.message.size() + (error.action ? error.action->size() : 0));
  w.byte(0x85);
  w.str("code");
  w.str(public_ipc_error_code_name(error.code));
  w.str("message");
  w.str(error.message);
  w.str("retryable");
  w.byte(error.retryable ? 0xc3 : 0xc2);
  w.str("action");
  if (error.action) {
    w.str(*error.action);
  } else {
    w.byte(0xc0);
  }
  w.str("correlation_id");
  w.str(error.correlation_id);
  return w.take();
}

}  // namespace velmor::ipc
