#pragma once
// SHA-256 and HMAC-SHA256 through OpenSSL, which uses the CPU's SHA extensions: these run over
// whole request bodies and 16 MiB pipe payloads. The Windows build, which carries no OpenSSL,
// takes libsodium's.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmor {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
// Lower-case hexadecimal of the SHA-256 of `data` (64 characters).
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// SHA-256 of a message that arrives in pieces (a download, chunk by chunk).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::span<const std::uint8_t> data);
  Sha256& update(std::string_view data);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA256 (RFC 2104) with a 32-byte key; pure and cannot fail.
Sha256Digest hmac_sha256(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t, 32> key, std::string_view data);

// Incremental HMAC-SHA256 for messages assembled from several parts. One object can prove many
// messages under its key: `restart` begins the next one without setting the key up again, which
// costs more than the MAC of a short message.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  HmacSha256& update(std::span<const std::uint8_t> data);
  HmacSha256& update(std::string_view data);
  Sha256Digest finish();
  // Drops whatever was fed since the last start and begins a new message under the same key.
  HmacSha256& restart();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmor
