/*
 * Derives a login secret from email and password: SHA-256 over a label, the trimmed and
 * ASCII-lowercased email and the unchanged password, written as "va1_" plus 64 hex digits.
 */
#include "velmor/core/crypto/account_auth_secret.hpp"

#include <sodium.h>

#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/sha256.hpp"

namespace velmor {

SecretString derive_account_auth_secret(std::string_view email, std::string_view password) {
  // Assembled in wiped memory: the input holds the password.
  SecretString input(constants::kAccountAuthSecretLabel);
  input.push_back('\0');
  for (char ch : trim_unicode_whitespace(email)) {
    input.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  }
  // The zero byte marks where the email ends: "ab" with "c" and "a" with "bc" hash differently.
  input.push_back('\0');
  input.append(password);

  Sha256Digest digest = sha256(input.view());
  SecretString out("va1_");
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  sodium_memzero(digest.data(), digest.size());
  return out;
}

}  // namespace velmor
