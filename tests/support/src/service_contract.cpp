// What the service stand-in and the tests share without its server: the request as it was
// recorded, and the service's side of the wire contract (installation identities, tokens of the
// service's form, and the check of an installation proof as the service makes it).

#include <sodium.h>

#include <cstdlib>

#include "velmor/base/base64.hpp"
#include "velmor/base/random.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/testing/service_stand_in.hpp"

namespace velmor::testing {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // HTTP header names ignore case, so both sides are lowered before comparing. If a name was sent
  // twice, the first value wins.
  std::string wanted = lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (lower_ascii(key) == wanted) return value;
  }
  return std::nullopt;
}

// Keeps the order of the recorded headers and any duplicates, so a test can check how they were
// sent.
std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& [key, value] : headers) names.push_back(lower_ascii(key));
  return names;
}

nlohmann::json RecordedRequest::json_body() const {
  // The last argument turns exceptions off: bad text gives a discarded value, which becomes a test
  // failure and a null result, and the test runs on.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "request body of " << method << " " << target << " is not JSON: " << body;
    return nullptr;
  }
  return parsed;
}

// ---- the service's side of the contract ----

TestInstallation make_test_installation() {
  TestInstallation inst;
  fill_random(inst.seed);
  std::array<std::uint8_t, 64> secret{};
  // Expands the 32-byte seed into the key pair. Only seed and public key are kept, since the
  // 64-byte secret can be derived again from the seed.
  crypto_sign_seed_keypair(inst.public_key.data(), secret.data(), inst.seed.data());
  sodium_memzero(secret.data(), secret.size());
  // proof_verifies() derives the id from the public key in the same way; the two must stay in
  // step.
  inst.install_id = "ins_" + sha256_hex(inst.public_key);
  // This is the encoded seed, not the expanded 64-byte secret key.
  inst.private_key_base64 = base64url_encode(inst.seed);
  return inst;
}

std::string make_session_token(const nlohmann::json& claims) {
  std::string header = base64_encode_string(Base64Form::url_safe,
                                            std::string_view(R"({"alg":"EdDSA","typ":"JWT"})"));
  std::string payload = base64_encode_string(Base64Form::url_safe, claims.dump());
  // Random bytes stand where a JWT has its signature, so the token has the right form but cannot
  // be verified, and equal claims still give different tokens.
  auto filler = random_array<16>();
  return header + "." + payload + "." + base64url_encode(filler);
}

std::string make_session_token(std::string_view sub, std::string_view sid,
                               std::chrono::seconds lifetime, std::chrono::seconds age) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Expiry counts from the issue time, not from now. With now 10000, age 100 and lifetime 60, iat
  // is 9900 and exp 9960, so the token has already expired.
  std::int64_t iat = now - age.count();
  return make_session_token(
      {{"sub", sub}, {"sid", sid}, {"iat", iat}, {"exp", iat + lifetime.count()}});
}

::testing::AssertionResult proof_verifies(const RecordedRequest& request,
                                          std::span<const std::uint8_t, 32> public_key,
                                          std::string_view family,
                                          std::optional<std::string> path) {
  auto install_id = request.header("X-Velmor-Install-ID");
  auto timestamp = request.header("X-Velmor-Proof-Timestamp");
  auto nonce = request.header("X-Velmor-Proof-Nonce");
  auto signature = request.header("X-Velmor-Proof-Signature");
  if (!install_id || !timestamp || !nonce || !signature) {
    return ::testing::AssertionFailure()
           << request.method << " " << request.target << " lacks an installation-proof header";
  }
  if (*install_id != "ins_" + sha256_hex(public_key)) {
    return ::testing::AssertionFailure()
           << "install id " << *install_id << " is not that of the public key";
  }
  // Accepts plain digits only: a sign, a blank or a leading zero as in `0123` is refused, before
  // std::stoll could let it through.
  if (timestamp->empty() || timestamp->size() > 19 || (*timestamp)[0] == '0' ||
      timestamp->find_first_not_of("0123456789") != std::string::npos) {
    return ::testing::AssertionFailure() << "timestamp " << *timestamp << " is not decimal";
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Allows 300 seconds either way: at 10000, the values 9700 to 10300 pass.
  if (std::llabs(std::stoll(*timestamp) - now) > 300) {
    return ::testing::AssertionFailure() << "timestamp " << *timestamp << " is not current";
  }
  // Decoded only to check its length; the signed message below holds the nonce's text as sent.
  auto nonce_bytes = base64_decode_vec(Base64Form::url_safe, *nonce);
  if (!nonce_bytes || nonce_bytes->size() != 16) {
    return ::testing::AssertionFailure() << "nonce " << *nonce << " is not 16 base64url bytes";
  }
  auto sig = base64_decode_vec(Base64Form::url_safe, *signature);
  if (!sig || sig->size() != crypto_sign_BYTES) {
    return ::testing::AssertionFailure() << "signature is not 64 base64url bytes";
  }
  // The signed message has the method in capitals, however the request was recorded.
  std::string method = request.method;
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string message;
  message += constants::kInstallProofLabel;
  // One field a line: label, install id, method, path, timestamp, nonce, hex SHA-256 of the body,
  // then the family without a newline after it. The signature covers these exact bytes, so any
  // change in order or separators makes it fail. Without a given path the whole target is used,
  // query included.
  message += '\n' + *install_id + '\n' + method + '\n' + path.value_or(request.target) + '\n' +
             *timestamp + '\n' + *nonce + '\n' + sha256_hex(request.body) + '\n';
  message += family;
  if (crypto_sign_verify_detached(sig->data(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), public_key.data()) != 0) {
    return ::testing::AssertionFailure()
           << "signature of " << request.method << " " << path.value_or(request.target)
           << " does not verify for family " << family;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velmor::testing
