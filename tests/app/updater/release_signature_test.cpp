// minisign verification under the updater key, against signatures made by the minisign tool in
// this run: only a whole, pre-hashed signature by the pinned key over exactly these bytes passes.
#include "velmor/app/updater/release_signature.hpp"

#include <gtest/gtest.h>

#include "velmor/testing/minisign_fixture.hpp"

namespace velmor::app {
namespace {

using testing_support::base64_of;
using testing_support::kDevelopmentPublicKey;
using testing_support::MinisignKeys;
using testing_support::signature_file_of;

// Spelled out in full here, so a change of the wording in the updater fails the public key test
// below.
constexpr std::string_view kDisabledText =
    "Secure updates are disabled because this app was not built with an updater public key.";

class ReleaseSignatureTest : public ::testing::Test {
 protected:
  static MinisignKeys& keys() { return testing_support::minisign_keys(); }
};

// The signature file with one of its lines replaced.
std::string with_line(const std::string& field, std::size_t index, std::string line) {
  // The field is Base64 of the whole signature file, so it is decoded, split, edited and encoded
  // again. Index 0 is the untrusted comment, 1 the signature, 2 the trusted comment and 3 the
  // signature that also covers the trusted comment.
  std::string file = signature_file_of(field);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    auto end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    // A last line without a newline ends the loop here. A file that ends in a newline gives no
    // extra empty line, since `start` then equals the size.
    start = end == std::string::npos ? file.size() : end + 1;
  }
  // at() throws when the file has fewer lines than the index asks for, so a wrong index cannot
  // pass unnoticed.
  lines.at(index) = std::move(line);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base64_of(out);
}

TEST_F(ReleaseSignatureTest, SignaturesOfTheToolVerifyOrFailAsTheyShould) {
  const std::string message = "installer bytes \x01\x02\x03";
  const std::string good = keys().sign(message);
  std::string flipped = message;
  // Flips the lowest bit of the 't' in "installer", making it 'u'. The length stays the same, so
  // only the content can cause the refusal.
  flipped[3] ^= 0x01;
  const std::string trusted_line = [&] {
    std::string file = signature_file_of(good);
    auto begin = file.find("trusted comment: ", file.find('\n'));
    return file.substr(begin, file.find('\n', begin) - begin);
  }();
  // The rows follow the stages a signature passes: Base64, UTF-8, the layout of the file, then the
  // cryptographic check, with a text of its own for each. An edited untrusted comment still
  // verifies because minisign does not sign that line, while the trusted comment is signed. In
  // sign(), the second argument asks for the legacy kind, which signs the message itself instead
  // of its hash, and the third for the other key.
  const struct {
    const char* name;
    std::string message;
    std::string signature;
    std::string key;
    std::string expected;  // empty: verifies
  } cases[] = {
      {"prehashed", message, good, std::string(kDevelopmentPublicKey), ""},
      {"edited untrusted comment", message,
       with_line(good, 0, "untrusted comment: someone else's words"),
       std::string(kDevelopmentPublicKey), ""},
      {"flipped message byte", flipped, good, std::string(kDevelopmentPublicKey),
       std::string(kSignatureVerificationFailedText)},
      {"legacy kind", message, keys().sign(message, true), std::string(kDevelopmentPublicKey),
       std::string(kSignatureVerificationFailedText)},
      {"another key's signature", message, keys().sign(message, false, true),
       std::string(kDevelopmentPublicKey), std::string(kSignatureVerificationFailedText)},
      {"another key", message, good, keys().other_public_key(),
       std::string(kSignatureVerificationFailedText)},
      {"edited trusted comment", message, with_line(good, 2, trusted_line + "x"),
       std::string(kDevelopmentPublicKey), std::string(kSignatureVerificationFailedText)},
      {"not Base64", message, "not base64!", std::string(kDevelopmentPublicKey),
       "The configured updater signature is not valid Base64."},
      {"Base64 without padding", message, good.substr(0, good.size() - 1),
       std::string(kDevelopmentPublicKey), "The configured updater signature is not valid Base64."},
      {"Base64 of bytes that are not UTF-8", message, base64_of("\xff\xfe"),
       std::string(kDevelopmentPublicKey), "The configured updater signature is not valid UTF-8."},
      {"Base64 of another text", message, base64_of("hello, this is no signature\n"),
       std::string(kDevelopmentPublicKey), "The downloaded update signature is invalid."},
      {"signature lines missing", message, with_line(good, 3, ""),
       std::string(kDevelopmentPublicKey), "The downloaded update signature is invalid."},
      {"key not Base64", message, good, "%%%",
       "The configured updater public key is not valid Base64."},
      {"key of another text", message, good, base64_of("untrusted comment: x\nshort\n"),
       "The configured updater public key is invalid."},
  };
  for (const auto& c : cases) {
    auto verified = verify_minisign_signature(c.message, c.signature, c.key);
    if (c.expected.empty()) {
      EXPECT_TRUE(verified.ok()) << c.name << ": " << (verified ? "" : verified.error().message());
    } else {
      // ASSERT, not EXPECT: error() is read on the next line and exists only when verification
      // failed.
      ASSERT_FALSE(verified.ok()) << c.name;
      EXPECT_EQ(verified.error().message(), c.expected) << c.name;
    }
  }
}

TEST_F(ReleaseSignatureTest, EveryFlippedByteOfTheSignatureFileFails) {
  const std::string message = "release";
  const std::string file = signature_file_of(keys().sign(message));
  const auto first_line_end = file.find('\n');
  // Starts after the first line, whose text is not signed and may change without effect, as the
  // "edited untrusted comment" case above shows.
  for (std::size_t i = first_line_end + 1; i < file.size(); ++i) {
    // Newlines stay, so the edited file keeps its four lines and the changed character is what has
    // to be noticed.
    if (file[i] == '\n') continue;
    std::string edited = file;
    // A byte that already is 'A' becomes 'B', so each round really changes the file. Both letters
    // belong to the Base64 alphabet, so an edited signature line is not refused merely for a
    // foreign character.
    edited[i] = edited[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_minisign_signature(message, base64_of(edited), kDevelopmentPublicKey).ok())
        << "byte " << i;
  }
}

TEST(UpdaterPublicKey, TrimmedDecodableOrDisabled) {
  auto key = updater_public_key("  " + std::string(kDevelopmentPublicKey) + "\n");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, kDevelopmentPublicKey);
  auto decoded = decode_updater_public_key(*key);
  ASSERT_TRUE(decoded.ok());
  // minisign prints the key id as the little-endian number of its 8 bytes.
  const std::array<std::uint8_t, 8> id = {0x83, 0x81, 0x11, 0x9d, 0x48, 0x1f, 0x11, 0x46};
  EXPECT_EQ(decoded->key_id, id);

  // A key of whitespace alone counts as no key after trimming, so it reports disabled updates and
  // not a malformed key.
  for (std::string_view empty : {"", " \t\n"}) {
    auto none = updater_public_key(empty);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), kDisabledText);
  }
  // Valid Base64 of a comment line with no key line after it: the text decodes, so the refusal
  // comes from the layout and differs from the disabled text above.
  auto bad = updater_public_key(base64_of("untrusted comment: x\n"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "The configured updater public key is invalid.");
}

// Leaves the signature empty and allow_downgrade at its default, which the byte-exact test below
// shows as false. Callers set what they need on their own copy.
ActiveRelease attested_record() {
  ActiveRelease r;
  r.id = "3b0c1b9e-8a4f-4c1e-9f57-0f5d3c2a1b00";
  r.version = "1.4.0";
  r.updater_target = "linux-x86_64";
  r.size_bytes = 1048576;
  r.checksum_sha256 = std::string(64, 'a');
  return r;
}

TEST(ReleaseAttestationMessage, IsByteExact) {
  // The signature is made over this exact text, so the order of the lines, the spelling of the
  // names and the final newline all count. Any change here makes attestations signed over the
  // earlier text fail.
  EXPECT_EQ(release_attestation_message(attested_record(), 1048576, std::string(64, 'a')),
            "schema=velmor.signed-release.v1\n"
            "channel=stable\n"
            "version=1.4.0\n"
            "updater_target=linux-x86_64\n"
            "size_bytes=1048576\n"
            "checksum_sha256=" +
                std::string(64, 'a') +
                "\n"
                "allow_downgrade=false\n");
  auto downgrade = attested_record();
  downgrade.allow_downgrade = true;
  // The newlines on both sides make this match a whole line and not part of a longer one.
  EXPECT_NE(release_attestation_message(downgrade, 1048576, std::string(64, 'a'))
                .find("\nallow_downgrade=true\n"),
            std::string::npos);
}

TEST_F(ReleaseSignatureTest, AttestationCoversVersionTargetSizeChecksumAndRollback) {
  ActiveRelease record = attested_record();
  const std::string checksum(64, 'a');
  // The signature can be stored in the record it attests because the message does not include that
  // member.
  record.release_attestation_signature =
      keys().sign(release_attestation_message(record, record.size_bytes, checksum));
  EXPECT_TRUE(
      verify_release_attestation(record, record.size_bytes, checksum, kDevelopmentPublicKey).ok());

  // Members the attestation does not cover may change.
  ActiveRelease uncovered = record;
  uncovered.id = "another";
  uncovered.download_url = "https://elsewhere.example/x";
  uncovered.release_notes = "notes";
  uncovered.required = true;
  EXPECT_TRUE(
      verify_release_attestation(uncovered, record.size_bytes, checksum, kDevelopmentPublicKey)
          .ok());

  struct Change {
    const char* name;
    ActiveRelease record;
    std::uint64_t size;
    std::string checksum;
  };
  std::vector<Change> changes;
  // Each change starts from a fresh copy of the attested record and edits one thing, so a refusal
  // can be traced to that edit alone.
  auto changed = [&](const char* name, auto edit) {
    Change c{name, record, record.size_bytes, checksum};
    edit(c);
    changes.push_back(std::move(c));
  };
  changed("version", [](Change& c) { c.record.version = "1.4.1"; });
  changed("target", [](Change& c) { c.record.updater_target = "linux-aarch64"; });
  // Edits the size passed beside the record, while the record still says 1048576. The checksum
  // case below works the same way and keeps the length at 64, changing only the last digit.
  changed("size", [](Change& c) { c.size = 1048577; });
  changed("checksum", [](Change& c) { c.checksum = std::string(63, 'a') + "b"; });
  changed("rollback flag", [](Change& c) { c.record.allow_downgrade = true; });
  changed("signature not Base64", [](Change& c) { c.record.release_attestation_signature = "!"; });
  for (const auto& c : changes) {
    auto verified = verify_release_attestation(c.record, c.size, c.checksum, kDevelopmentPublicKey);
    ASSERT_FALSE(verified.ok()) << c.name;
    // The same text is expected for every row, even for a signature that is not Base64, unlike
    // verify_minisign_signature, which tells these apart.
    EXPECT_EQ(verified.error().message(), kAttestationRefusedText) << c.name;
  }

  // Signed over the upper-case checksum text: the message always carries the lower-case form.
  ActiveRelease upper = record;
  // release_attestation_message writes the checksum as it is given. Were it to lower the case
  // itself, both texts would be equal and this signature would verify.
  upper.release_attestation_signature =
      keys().sign(release_attestation_message(record, record.size_bytes, std::string(64, 'A')));
  EXPECT_FALSE(
      verify_release_attestation(upper, record.size_bytes, checksum, kDevelopmentPublicKey).ok());
}

}  // namespace
}  // namespace velmor::app
