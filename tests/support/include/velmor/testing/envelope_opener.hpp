#pragma once
// Opens passphrase envelopes the way the service does, for tests and the service stand-in. It is
// written from the envelope's format alone (it does not reuse the client's sealing code), so a
// round trip through it checks the client's construction rather than restating it.

#include <cstdint>
#include <string>
#include <string_view>

#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::testing {

// The private half of the development service's pinned passphrase key (test fixtures only).
inline constexpr std::string_view kDevPassphrasePrivateKeyB64 =
    "iA4Awvp08I1X9IBUPdHLkcvqbWzYQWUlZ2qYQ1uPglw";

// What the service knows of a request: the four context texts. The creation time comes from the
// envelope itself.
struct EnvelopeExpectation {
  std::string_view account;
  std::string_view vault;
  std::string_view installation;
  std::string_view label;
};

struct OpenedPassphraseEnvelope {
  SecretBytes secret;
  std::uint64_t created = 0;
};

// Fails with a short text naming the failed check ("envelope is not six fields", "key id does
// not match the private key", "envelope authentication failed", ...).
Result<OpenedPassphraseEnvelope, std::string> open_passphrase_envelope_for_tests(
    std::string_view envelope, const EnvelopeExpectation& expected,
    std::string_view private_key_b64 = kDevPassphrasePrivateKeyB64);

}  // namespace velmor::testing
