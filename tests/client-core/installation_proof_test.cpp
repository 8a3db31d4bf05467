// The installation key's stored form and the request proofs signed with it: the exact signed
// message, the header values and signature verification with the public key alone.
#include "velmor/core/crypto/installation_proof.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "velmor/base/base64.hpp"
#include "velmor/base/hex.hpp"
#include "velmor/core/crypto/sha256.hpp"

namespace velmor {
namespace {

// RFC 8032 test 1: seed and public key.
constexpr std::string_view kSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The stored private key is the raw 32-byte seed in URL-safe base64 without padding, which comes
// to 43 characters. The decode result is dereferenced unchecked because the input is a constant of
// valid hex.
std::string seed_text() {
  return base64_encode_string(Base64Form::url_safe, *hex_decode(kSeedHex));
}
// The hash runs over the 32 decoded key bytes, not over their hex text. Four prefix characters and
// 64 hex digits give the 68 characters expected below.
std::string rfc_install_id() {
  return "ins_" + sha256_hex(*hex_decode(kPublicHex));
}

// Checks a signature as a receiver would, with only the public half of the key. The size test has
// to come before the libsodium call, which reads 64 bytes from the pointer without knowing the
// buffer's length. A signature that does not decode counts as a failed verification.
bool verifies(const InstallationKey& key, std::string_view message, std::string_view signature) {
  auto sig = base64_decode_vec(Base64Form::url_safe, signature);
  return sig && sig->size() == 64 &&
         crypto_sign_ed25519_verify_detached(sig->data(),
                                             reinterpret_cast<const std::uint8_t*>(message.data()),
                                             message.size(), key.public_key().data()) == 0;
}

TEST(InstallationKey, LoadsTheStoredFormAndExportsItBack) {
  auto key = load_installation_key(rfc_install_id(), seed_text());
  ASSERT_TRUE(key.ok()) << key.error().message();
  // Only the seed and the id were passed in, so this public key had to be derived from the seed.
  // Matching the RFC's pair shows that the stored bytes are used as an Ed25519 seed.
  EXPECT_EQ(std::vector<std::uint8_t>((*key)->public_key().begin(), (*key)->public_key().end()),
            *hex_decode(kPublicHex));
  EXPECT_EQ((*key)->install_id().size(), 68u);
  auto exported = export_installation_private_key(**key);
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(exported->view(), seed_text());
  EXPECT_EQ(exported->size(), 43u);
}

TEST(InstallationKey, GeneratedKeysRoundTripThroughTheStoredForm) {
  auto fresh = generate_installation_key();
  // The id must be the one computed from the public key, otherwise the reload below would be
  // refused as a mismatch.
  EXPECT_EQ(fresh->install_id(), installation_id_for(fresh->public_key()));
  auto seed = export_installation_private_key(*fresh);
  auto loaded = load_installation_key(fresh->install_id(), seed->view());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)->public_key(), fresh->public_key());
  EXPECT_NE(generate_installation_key()->install_id(), fresh->install_id());
}

TEST(InstallationKey, RefusesBadStoredForms) {
  const auto seed = *hex_decode(kSeedHex);
  // Upper-cases the whole id and then puts the lower-case prefix back, so that only the hex digits
  // differ: "ins_ab" becomes "INS_AB" and then "ins_AB". The id comparison is therefore
  // case-sensitive.
  std::string upper_id = rfc_install_id();
  for (auto& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper_id.replace(0, 4, "ins_");
  // A seed of 33 bytes still encodes to valid URL-safe text, so it gets through decoding and is
  // refused for its length.
  std::vector<std::uint8_t> long_seed = seed;
  long_seed.push_back(7);
  struct Case {
    std::string id;
    std::string key;
    const char* text;
  };
  // The three messages separate three kinds of refusal: text that does not decode, a seed of the
  // wrong size, and an id that does not belong to the seed. The standard alphabet fails at
  // decoding because this seed's bytes 9d ef fd become "ne/9" there, while the URL-safe form is
  // "ne_9". Padding is refused as well.
  const Case cases[] = {
      {rfc_install_id(), base64_encode_string(Base64Form::standard, seed),
       "stored installation private key is invalid"},
      {rfc_install_id(), seed_text() + "=", "stored installation private key is invalid"},
      {rfc_install_id(), "", "stored installation private key has wrong length"},
      {rfc_install_id(), base64_encode_string(Base64Form::url_safe, long_seed),
       "stored installation private key has wrong length"},
      {upper_id, seed_text(), "stored installation id does not match its private key"},
      {rfc_install_id().substr(4), seed_text(),
       "stored installation id does not match its private key"},
      {"", seed_text(), "stored installation id does not match its private key"},
  };
  for (const auto& c : cases) {
    auto key = load_installation_key(c.id, c.key);
    // Has to stop the test when a key loads, since the next line reads the error of the result.
    ASSERT_FALSE(key.ok()) << c.key;
    EXPECT_EQ(key.error().message(), c.text) << c.key;
  }
}

TEST(InstallationKey, IdOfZeroKey) {
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(installation_id_for(zero),
            "ins_66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

TEST(InstallationProof, SignsTheExactEightLineMessage) {
  auto key = *load_installation_key(rfc_install_id(), seed_text());
  // Taken before signing and cut to whole seconds, so the proof's own stamp cannot be lower unless
  // the clock is set back. The five seconds allowed below leave room for a slow machine.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The method is passed in lower case on purpose, while the expected message further down carries
  // it as "POST".
  auto proof = sign_installation_proof(*key, "post", "/api/v1/auth/refresh",
                                       std::string_view(R"({"refresh_token":"r"})"), "fam_1");
  ASSERT_TRUE(proof.ok()) << proof.error().message();

  EXPECT_EQ(proof->install_id, rfc_install_id());
  const long long stamp = std::stoll(proof->timestamp);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 5);
  // std::stoll accepts more than the plain form: "007" parses to 7 and prints back as "7", so
  // comparing the texts catches it. Trailing characters are caught the same way.
  EXPECT_EQ(proof->timestamp, std::to_string(stamp));  // no sign, no leading zeros
  // Sixteen random bytes take 22 characters in unpadded base64, and the 64-byte signature takes
  // 86.
  EXPECT_EQ(proof->nonce.size(), 22u);
  EXPECT_EQ(base64_decode_vec(Base64Form::url_safe, proof->nonce)->size(), 16u);
  EXPECT_EQ(proof->signature.size(), 86u);

  // Written out by hand so that the message builder and the signer are both held to the same text.
  // The lines are tag, id, upper-case method, path, timestamp, nonce, body hash and session
  // family, joined by newlines with none after the last.
  const std::string expected = "velmor-install-auth-v1\n" + rfc_install_id() +
                               "\nPOST\n/api/v1/auth/refresh\n" + proof->timestamp + "\n" +
                               proof->nonce + "\n" + sha256_hex(R"({"refresh_token":"r"})") +
                               "\nfam_1";
  EXPECT_EQ(installation_proof_message(proof->install_id, "post", "/api/v1/auth/refresh",
                                       proof->timestamp, proof->nonce,
                                       sha256_hex(R"({"refresh_token":"r"})"), "fam_1"),
            expected);
  EXPECT_TRUE(verifies(*key, expected, proof->signature));

  // Any other line breaks the signature.
  std::string altered = expected;
  // The search stops at the method line, because the tag and the id before it contain no capitals.
  // A verifier that rebuilds the message must therefore upper-case the method first.
  altered.replace(altered.find("POST"), 4, "post");
  EXPECT_FALSE(verifies(*key, altered, proof->signature));
  EXPECT_FALSE(verifies(*key, expected + "\n", proof->signature));

  // The headers are read by index, so their order is checked along with their names.
  const auto headers = proof->headers();
  EXPECT_EQ(headers[0].first, "X-Velmor-Install-ID");
  EXPECT_EQ(headers[1].first, "X-Velmor-Proof-Timestamp");
  EXPECT_EQ(headers[2].first, "X-Velmor-Proof-Nonce");
  EXPECT_EQ(headers[3].first, "X-Velmor-Proof-Signature");
  EXPECT_EQ(headers[1].second, proof->timestamp);
  EXPECT_EQ(headers[2].second, proof->nonce);
}

TEST(InstallationProof, EmptyBodyAndUnboundFamily) {
  auto key = generate_installation_key();
  // The query string belongs to the signed path. An empty body still fills its line, with the
  // SHA-256 of zero bytes, and a proof without a session family ends in the literal "unbound", so
  // the message keeps its eight lines.
  auto proof = *sign_installation_proof(*key, "Get", "/api/v1/me?x=1", std::string_view(),
                                        kUnboundSessionFamily);
  const std::string expected =
      "velmor-install-auth-v1\n" + key->install_id() + "\nGET\n/api/v1/me?x=1\n" + proof.timestamp +
      "\n" + proof.nonce +
      "\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nunbound";
  EXPECT_TRUE(verifies(*key, expected, proof.signature));
  // Only ASCII letters are upper-cased.
  EXPECT_NE(installation_proof_message("i", "m\xc3\xa9-x", "/", "1", "n", "h", "f")
                .find("\nM\xc3\xa9-X\n"),
            std::string::npos);
}

TEST(InstallationProof, EveryProofDrawsANewNonce) {
  auto key = generate_installation_key();
  // Ed25519 is deterministic, so two identical messages would get identical signatures. The calls
  // use the same arguments and usually fall in the same second, which leaves the nonce to tell
  // them apart.
  auto a = *sign_installation_proof(*key, "GET", "/p", std::string_view(), "f");
  auto b = *sign_installation_proof(*key, "GET", "/p", std::string_view(), "f");
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.signature, b.signature);
}

TEST(InstallationProof, ClearedKeyNeitherSignsNorExports) {
  auto key = generate_installation_key();
  const std::string id = key->install_id();
  key->clear();
  EXPECT_TRUE(key->cleared());
  // The id stays readable after clearing; what goes is the ability to sign and to export.
  EXPECT_EQ(key->install_id(), id);
  auto proof = sign_installation_proof(*key, "GET", "/p", std::string_view(), "f");
  ASSERT_FALSE(proof.ok());
  EXPECT_EQ(proof.error().message(), "installation key has been cleared");
  auto exported = export_installation_private_key(*key);
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().message(), "installation key has been cleared");
}

TEST(InstallationProof, ClearingWhileOthersSignIsSafe) {
  // Signers either finish with a valid proof or see the cleared key; none sees a torn seed.
  auto key = generate_installation_key();
  // Four threads make 200 attempts each, 800 in all, on one shared key. They capture the key and
  // the counters by reference, so they must be joined before this scope ends.
  std::vector<std::thread> signers;
  std::atomic<int> signed_ok{0};
  std::atomic<int> finished{0};
  for (int t = 0; t < 4; ++t) {
    signers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto proof = sign_installation_proof(*key, "POST", "/p", std::string_view("b"), "f");
        if (proof.ok()) {
          // The message is rebuilt from the proof's own fields and checked against the public key,
          // so a signature made with a half-erased seed would fail here instead of passing as a
          // success.
          const std::string message =
              installation_proof_message(proof->install_id, "POST", "/p", proof->timestamp,
                                         proof->nonce, sha256_hex("b"), "f");
          EXPECT_TRUE(verifies(*key, message, proof->signature));
          ++signed_ok;
        } else {
          EXPECT_EQ(proof.error().message(), "installation key has been cleared");
        }
      }
      // Lets the waiting loop below end even if no signature ever succeeds; with the success count
      // alone it would spin forever.
      ++finished;
    });
  }
  // Clears once signing is under way (polling the count), so that clear and signs overlap.
  while (signed_ok.load() == 0 && finished.load() < 4) std::this_thread::yield();
  key->clear();
  // Joining comes before the vector is destroyed, since destroying a joinable std::thread
  // terminates the process.
  for (auto& t : signers) t.join();
  EXPECT_FALSE(sign_installation_proof(*key, "GET", "/", std::string_view(), "f").ok());
}

}  // namespace
}  // namespace velmor
