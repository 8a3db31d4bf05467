// The release tests' signatures made in process with libsodium, in the files minisign 0.11
// writes: a public key "Ed" || key id (8) || Ed25519 public key (32); a secret key without a
// password "Ed" || no KDF || "B2" || salt and limits (zero) || key id || Ed25519 secret key (64)
// || a checksum field (zero, as `minisign -W` leaves it); a signature "ED" (or "Ed" for the legacy
// kind) || key id || Ed25519 over the BLAKE2b-512 of the file (or over the file itself), then the
// trusted comment and the global signature over the signature and that comment.

#include <sodium.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "velmor/base/base64.hpp"
#include "velmor/testing/minisign_tool.hpp"

namespace velmor::app::testing_support {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kSecretKeyFileBytes = 158;
// Where the key id and the Ed25519 secret key sit in the secret-key file's bytes.
constexpr std::size_t kSecretKeyIdAt = 54;
constexpr std::size_t kSecretKeyAt = kSecretKeyIdAt + kKeyIdBytes;

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

bool write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string base64_line(const Bytes& bytes) {
  return base64_encode_string(Base64Form::standard, bytes) + "\n";
}

}  // namespace

std::string minisign_generate(const std::filesystem::path& public_key,
                              const std::filesystem::path& secret_key) {
  if (sodium_init() < 0) return "libsodium did not start";
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  crypto_sign_keypair(pk.data(), sk.data());
  randombytes_buf(key_id.data(), key_id.size());

  Bytes pub;
  append(pub, "Ed");
  pub.insert(pub.end(), key_id.begin(), key_id.end());
  pub.insert(pub.end(), pk.begin(), pk.end());
  std::uint64_t id_number = 0;
  for (std::size_t i = key_id.size(); i-- > 0;) id_number = (id_number << 8) | key_id[i];
  char id_text[17];
  std::snprintf(id_text, sizeof id_text, "%016" PRIX64, id_number);

  Bytes sec;
  append(sec, "Ed");
  sec.insert(sec.end(), 2, 0);
  append(sec, "B2");
  sec.resize(kSecretKeyIdAt, 0);
  sec.insert(sec.end(), key_id.begin(), key_id.end());
  sec.insert(sec.end(), sk.begin(), sk.end());
  sec.resize(kSecretKeyFileBytes, 0);
  sodium_memzero(sk.data(), sk.size());

  const bool written = write_text(public_key, "untrusted comment: minisign public key " +
                                                  std::string(id_text) + "\n" + base64_line(pub)) &&
                       write_text(secret_key, "untrusted comment: minisign encrypted secret key\n" +
                                                  base64_line(sec));
  sodium_memzero(sec.data(), sec.size());
  return written ? std::string() : "the key files could not be written";
}

std::string minisign_sign(const std::filesystem::path& secret_key,
                          const std::filesystem::path& message,
                          const std::filesystem::path& signature, bool legacy) {
  if (sodium_init() < 0) return "libsodium did not start";
  std::ifstream key_in(secret_key, std::ios::binary);
  std::string comment_line;
  std::string key_line;
  if (!std::getline(key_in, comment_line) || !std::getline(key_in, key_line)) {
    return "the secret-key file has no key line";
  }
  auto key = base64_decode_vec(Base64Form::standard, key_line);
  if (!key || key->size() != kSecretKeyFileBytes || (*key)[0] != 'E' || (*key)[1] != 'd' ||
      (*key)[2] != 0 || (*key)[3] != 0) {
    return "the secret-key file is not a minisign key without a password";
  }
  std::ifstream message_in(message, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(message_in)),
                          std::istreambuf_iterator<char>());
  if (!message_in.good() && !message_in.eof()) return "the message could not be read";

  Bytes signed_part(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                    reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
  if (!legacy) {
    Bytes digest(crypto_generichash_BYTES_MAX);
    crypto_generichash(digest.data(), digest.size(), signed_part.data(), signed_part.size(),
                       nullptr, 0);
    signed_part = std::move(digest);
  }
  const std::uint8_t* sk = key->data() + kSecretKeyAt;
  Bytes sig;
  append(sig, legacy ? "Ed" : "ED");
  sig.insert(sig.end(), key->begin() + kSecretKeyIdAt, key->begin() + kSecretKeyAt);
  std::array<std::uint8_t, crypto_sign_BYTES> detached{};
  crypto_sign_detached(detached.data(), nullptr, signed_part.data(), signed_part.size(), sk);
  sig.insert(sig.end(), detached.begin(), detached.end());

  const std::string trusted = "timestamp:" + std::to_string(std::time(nullptr)) +
                              "\tfile:" + message.filename().string() + (legacy ? "" : "\thashed");
  Bytes global(detached.begin(), detached.end());
  append(global, trusted);
  std::array<std::uint8_t, crypto_sign_BYTES> global_sig{};
  crypto_sign_detached(global_sig.data(), nullptr, global.data(), global.size(), sk);
  sodium_memzero(key->data(), key->size());

  const bool written =
      write_text(signature, "untrusted comment: signature from minisign secret key\n" +
                                base64_line(sig) + "trusted comment: " + trusted + "\n" +
                                base64_line(Bytes(global_sig.begin(), global_sig.end())));
  return written ? std::string() : "the signature file could not be written";
}

}  // namespace velmor::app::testing_support
