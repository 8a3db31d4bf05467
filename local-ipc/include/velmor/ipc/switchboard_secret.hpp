#pragma once
// The switchboard secret: 32 random bytes per user that root every proof of the switchboard
// protocol and name its endpoint. It lives in the credential store (service
// `velmor-kvx-local-ipc`, entry `switchboard-secret-v1`) as unpadded standard base64; where the
// store cannot be used it lives in `switchboard-secret-v1.key` in the program's folder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::ipc {

// Exactly 32 bytes, wiped when dropped. Every holder keeps its own copy (`clone`).
class SwitchboardSecret {
 public:
  static constexpr std::size_t kSize = 32;

  // None unless `bytes` holds exactly 32 bytes.
  static std::optional<SwitchboardSecret> from_bytes(std::span<const std::uint8_t> bytes);

  SwitchboardSecret(SwitchboardSecret&&) noexcept = default;
  SwitchboardSecret& operator=(SwitchboardSecret&&) noexcept = default;

  [[nodiscard]] SwitchboardSecret clone() const { return SwitchboardSecret(bytes_.clone()); }
  std::span<const std::uint8_t, kSize> key() const {
    return std::span<const std::uint8_t, kSize>(bytes_.data(), kSize);
  }

 private:
  explicit SwitchboardSecret(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes bytes_;
};

// The file that holds the secret where the credential store cannot be used.
inline constexpr std::string_view kSwitchboardSecretFileName = "switchboard-secret-v1.key";

// Reads the secret, or creates and stores it on first use. The credential store's entry wins
// (and is copied to a fallback file that lacks it); the fallback file is read whenever the store
// has no usable entry. A new secret is written to both, or to the file alone while the store does
// not answer (locked, timed out), and a file's secret is copied into a store that answers
// without the entry. Creation is serialised within the process and the stored value is read
// back, so two first callers cannot end up with different secrets. Blocking, for at most the
// store's deadline.
Result<SwitchboardSecret> load_or_create_switchboard_secret();

// "velmor-kvx-" followed by the 32 lower-case hex digits of the first 16 bytes of
// HMAC-SHA256(secret, pipe-name label): the endpoint's name, a pure function of the secret.
std::string switchboard_pipe_name(const SwitchboardSecret& secret);

}  // namespace velmor::ipc
