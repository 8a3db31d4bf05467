// The record envelope: sealing, and every way a record file can be damaged, old or foreign.
#include "velmor/core/records/encrypted_record.hpp"

#include <gtest/gtest.h>

#include "velmor/base/random.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/storage_key.hpp"
#include "velmor/testing/record_fixture.hpp"

namespace velmor {
namespace {

using testing::read_file;
using testing::write_file;

// Exercises the encrypted credential record from the cipher up to saving, loading and deleting a
// remembered account. Many tests build the file by hand: seal_record encrypts a plaintext under
// the label's key, envelope_of wraps the result as version 2 in base64, and load_error tells how
// the load ended. This lets a test damage one layer alone: the envelope, the sealed bytes or the
// JSON inside them. The key must exist before damaged sealed bytes are loaded, or the load reports
// the missing key instead of the damage. The tests on lost keys and leftovers work on the
// fixture's credential store and its files together.
constexpr std::string_view kLabel = "remembered-account";
// This is the payload alone; a plaintext that loads wraps it as {"version":2,"payload":...}. The
// truncation and foreign-key tests can seal it bare, because authentication fails before the
// plaintext is parsed.
constexpr const char* kRecordJson =
    R"({"email":"user@example.com","gateway_url":"https://gateway.example","passphrase":"hunter2"})";

class EncryptedRecordTest : public testing::RecordTest {
 protected:
  // This has to be the file that load_remembered_account reads, since tests write it by hand and
  // then load through that function.
  std::filesystem::path path() const { return file("remembered_account.json"); }

  // Creates the label's key on the first call. Later calls have to return the same key, because a
  // record sealed here is opened by a load that looks the key up again.
  StorageKey key() {
    auto k = get_storage_key(kLabel, StorageKeyUse::create_missing);
    EXPECT_TRUE(k && *k);
    return std::move(**k);
  }
  // The sealed bytes are encoded unchecked, so cut or altered ones still end up in a well-formed
  // envelope and the load gets as far as opening them.
  std::string envelope_of(const std::vector<std::uint8_t>& sealed) {
    return encode_encrypted_record({2, base64_encode_string(Base64Form::standard, sealed)});
  }
  // A record file whose plaintext is exactly `plaintext`, under the label's key.
  void write_sealed(std::string_view plaintext) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    auto sealed = seal_record(text_bytes(plaintext), key().bytes());
    ASSERT_TRUE(sealed);
    write_file(path(), envelope_of(*sealed));
  }
  // Reduces a load to one text for comparison: "loaded", or the outermost message without its
  // causes. A load that succeeds but finds no record also gives "loaded", so tests that expect no
  // record look at the optional themselves.
  std::string load_error() {
    auto loaded = load_remembered_account();
    if (loaded) return "loaded";
    return loaded.error().message();
  }
};

TEST(RecordCipher, SealsWithAFreshNonceAndOpensOnlyUnderItsKey) {
  const auto key = random_array<32>();
  auto empty = seal_record({}, key);
  ASSERT_TRUE(empty);
  // An empty plaintext seals to 28 bytes, which is therefore the fixed cost of sealing. The 4
  // bytes of "same" give 4 + 28 = 32 below.
  EXPECT_EQ(empty->size(), 28u);
  auto opened = open_record(*empty, key);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  auto a = seal_record(text_bytes("same"), key);
  auto b = seal_record(text_bytes("same"), key);
  // Equal plaintexts under one key must still seal differently, because each sealing takes a nonce
  // of its own.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 4u + 28u);

  const auto other_key = random_array<32>();
  EXPECT_FALSE(open_record(*a, other_key));
  // Eleven bytes are too few even to try opening, which the cipher reports with its own message.
  // When a whole record is loaded, the same length shows only as a failed authentication, as the
  // truncation test expects.
  std::vector<std::uint8_t> eleven(a->begin(), a->begin() + 11);
  auto too_short = open_record(eleven, key);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "ciphertext too short");
}

TEST_F(EncryptedRecordTest, RoundTripWritesCompactEnvelope) {
  RememberedAccount account{SecretString("a@b.c"), SecretString("https://g.example"),
                            SecretString("secret passphrase")};
  ASSERT_TRUE(save_remembered_account(account));
  const std::string text = read_file(path());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix. It also fixes the order of the members.
  EXPECT_EQ(text.rfind(R"({"version":2,"ciphertext_b64":")", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find(' '), std::string::npos);
  // A blank is not a base64 letter, so the passphrase cannot turn up in the ciphertext by chance.
  EXPECT_EQ(text.find("secret passphrase"), std::string::npos);
  auto loaded = load_remembered_account();
  // Two layers are checked: the result says whether loading worked, the optional inside it whether
  // there was a record.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->passphrase.view(), "secret passphrase");
}

TEST_F(EncryptedRecordTest, EveryFlippedByteFailsAuthentication) {
  auto sealed = seal_record(
      text_bytes(std::string(R"({"version":2,"payload":)") + kRecordJson + "}"), key().bytes());
  ASSERT_TRUE(sealed);
  write_file(path(), envelope_of(*sealed));
  // The undamaged record has to load first; this shows that the failures below come from the
  // flipped bit and from nothing else in the setup.
  ASSERT_EQ(load_error(), "loaded");
  // Each byte of the sealed form is covered, with its lowest bit (0x01) and its highest (0x80)
  // flipped in turn. Every round starts from a new copy, so exactly one bit differs from the good
  // record. ASSERT stops at the first miss rather than repeating it for every byte.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    for (std::uint8_t flip : {0x01, 0x80}) {
      auto damaged = *sealed;
      damaged[i] ^= flip;
      write_file(path(), envelope_of(damaged));
      ASSERT_EQ(load_error(), "credential record authentication failed") << "byte " << i;
    }
  }
}

TEST_F(EncryptedRecordTest, TruncatedSealedBytesFailAuthentication) {
  auto sealed = seal_record(text_bytes(kRecordJson), key().bytes());
  ASSERT_TRUE(sealed);
  // The lengths lie around the cipher's bounds: 11 is refused as too short, and 28 is the size of
  // a sealed empty plaintext. At 28 the length is plausible, yet the record must still be refused,
  // since its bytes were sealed for a longer text.
  for (std::size_t n : {0u, 1u, 11u, 12u, 27u, 28u}) {
    write_file(path(), envelope_of({sealed->begin(), sealed->begin() + n}));
    EXPECT_EQ(load_error(), "credential record authentication failed") << n << " bytes";
  }
  // Losing just the final byte must be noticed too.
  write_file(path(), envelope_of({sealed->begin(), sealed->end() - 1}));
  EXPECT_EQ(load_error(), "credential record authentication failed");
}

TEST_F(EncryptedRecordTest, SealedUnderAnotherKeyFailsAuthentication) {
  const auto other = random_array<32>();
  auto sealed = seal_record(text_bytes(kRecordJson), other);
  key();  // the label has a key, just not this one
  write_file(path(), envelope_of(*sealed));
  EXPECT_EQ(load_error(), "credential record authentication failed");
}

TEST_F(EncryptedRecordTest, EnvelopeForms) {
  key();
  auto sealed = seal_record(
      text_bytes(std::string(R"({"version":2,"payload":)") + kRecordJson + "}"), key().bytes());
  const std::string b64 = base64_encode_string(Base64Form::standard, *sealed);
  // Base64 pads only when the byte count is not a multiple of 3. If kRecordJson changes length and
  // the padding vanishes, find gives npos, unpadded equals b64, and the case that expects an
  // encoding error would load instead.
  ASSERT_EQ(b64.back(), '=') << "the cases below need a padded text";
  const std::string unpadded = b64.substr(0, b64.find('='));
  const char* legacy = "credential record is invalid or an unsupported legacy format";
  struct Case {
    std::string file;
    std::string expected;
  };
  // An envelope may be an object, with its members in either order and unknown ones ignored, or an
  // array of exactly two items. A repeated member, a missing one or text after the end is refused.
  // The version must be a whole number of 32 bits: 4294967295 is read and named as unsupported,
  // while 4294967296, -2, 2.0 and "2" make the envelope itself invalid.
  const Case cases[] = {
      {R"({"version":2,"ciphertext_b64":")" + b64 + R"("})", "loaded"},
      {" \n\t[2,\"" + b64 + "\"]\r\n ", "loaded"},
      {R"({"ciphertext_b64":")" + b64 + R"(","extra":[1,{"x":null}],"version":2})", "loaded"},
      {R"({"version":1,"ciphertext_b64":")" + b64 + R"("})",
       "credential record version 1 is unsupported"},
      {R"({"version":4294967295,"ciphertext_b64":"AAAA"})",
       "credential record version 4294967295 is unsupported"},
      {R"({"version":2,"ciphertext_b64":")" + unpadded + R"("})",
       "credential record encoding is invalid"},
      {R"({"version":2,"ciphertext_b64":"not base64!"})", "credential record encoding is invalid"},
      {R"({"version":2,"version":2,"ciphertext_b64":")" + b64 + R"("})", legacy},
      {R"({"version":2,"ciphertext_b64":")" + b64 + R"("} x)", legacy},
      {R"({"version":2,"ciphertext_b64":")" + b64 + R"("}{})", legacy},
      {R"({"version":2})", legacy},
      {R"({"version":"2","ciphertext_b64":")" + b64 + R"("})", legacy},
      {R"({"version":-2,"ciphertext_b64":")" + b64 + R"("})", legacy},
      {R"({"version":2.0,"ciphertext_b64":")" + b64 + R"("})", legacy},
      {R"({"version":4294967296,"ciphertext_b64":")" + b64 + R"("})", legacy},
      {"[2,\"" + b64 + "\",3]", legacy},
      {"\"just a string\"", legacy},
      {"", legacy},
      {"user@example.com:hunter2", legacy},  // what an old plain-text record might look like
  };
  for (const Case& c : cases) {
    write_file(path(), c.file);
    EXPECT_EQ(load_error(), c.expected) << c.file;
  }
}

TEST_F(EncryptedRecordTest, SecureRecordForms) {
  // This differs from the envelope's message by the word "from", so the text shows whether the
  // outer or the inner JSON was refused.
  const char* invalid = "credential record is invalid or from an unsupported legacy format";
  struct Case {
    std::string plaintext;
    std::string expected;
  };
  // The sealed JSON has a version of its own beside the envelope's and follows similar rules:
  // object or array, any member order, unknown members ignored, repeated ones refused. The last
  // case holds the byte 0xff, which is not valid UTF-8 and is reported apart from malformed JSON.
  const Case cases[] = {
      {std::string(R"({"version":2,"payload":)") + kRecordJson + "}", "loaded"},
      {R"([2,["a@b.c","https://g.example","pw"]])", "loaded"},
      {R"( {"payload":{"passphrase":"p","gateway_url":"g","email":"e","x":1},"version":2} )",
       "loaded"},
      {std::string(R"({"version":3,"payload":)") + kRecordJson + "}",
       "credential record version 3 is unsupported"},
      {R"({"version":2,"payload":{"email":"e","gateway_url":"g"}})", invalid},
      {R"({"version":2,"payload":{"email":"e","gateway_url":"g","passphrase":7}})", invalid},
      {R"({"version":2,"payload":{"email":"e","email":"e","gateway_url":"g","passphrase":"p"}})",
       invalid},
      {R"({"version":2})", invalid},
      {std::string(R"({"version":2,"payload":)") + kRecordJson + "},", invalid},
      {"not json", invalid},
      {"{\"version\":2,\"payload\":\xff}", "credential record plaintext is invalid"},
  };
  for (const Case& c : cases) {
    write_sealed(c.plaintext);
    EXPECT_EQ(load_error(), c.expected) << c.plaintext;
  }
}

TEST_F(EncryptedRecordTest, ParseErrorsNameThePositionNeverTheContent) {
  // The JSON breaks off after a comma, when the parser has already read the email. A message
  // quoting the text it had reached could thus reveal "hunter2".
  write_sealed(R"({"version":2,"payload":{"email":"hunter2@example.com","gateway_url":"g",)");
  auto loaded = load_remembered_account();
  ASSERT_FALSE(loaded);
  std::string chain;
  // The whole chain of causes is collected, because a parser's message may sit below the outermost
  // one that load_error shows.
  for (const ClientError* e = &loaded.error(); e != nullptr; e = e->cause()) {
    chain += e->message() + "\n";
  }
  EXPECT_NE(chain.find("at byte"), std::string::npos) << chain;
  EXPECT_EQ(chain.find("hunter2"), std::string::npos) << chain;
}

TEST_F(EncryptedRecordTest, UnreadableFiles) {
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one, so the file fails as text
  // before its JSON matters.
  write_file(path(), "{\"version\":2,\"ciphertext_b64\":\"\xc3\x28\"}");
  EXPECT_EQ(load_error(), "credential record read failed: stream did not contain valid UTF-8");
  std::filesystem::remove(path());
  // A directory in the file's place exists but cannot be read as a file. Only the start of the
  // message is compared, as the rest comes from the failed read.
  std::filesystem::create_directories(path());
  EXPECT_EQ(load_error().rfind("credential record read failed: ", 0), 0u) << load_error();
}

TEST_F(EncryptedRecordTest, LostStorageKeyAndItsRecovery) {
  ASSERT_TRUE(save_remembered_account({SecretString("e"), SecretString("g"), SecretString("p")}));
  // The key may be in the credential store or in the fallback file, so both have to go before it
  // counts as lost.
  ASSERT_TRUE(store_->remove(constants::kCredentialService, "remembered-account-storage-key-v2"));
  std::filesystem::remove(file("remembered-account-storage-key-fallback.key"));
  EXPECT_EQ(load_error(), "credential storage key is missing; clear the session and sign in again");
  // Even an empty ciphertext reports the missing key, so the key is looked up before the sealed
  // bytes are judged. The same file at the end of the test, with a key present, fails
  // authentication.
  write_file(path(), R"({"version":2,"ciphertext_b64":""})");
  EXPECT_EQ(load_error(), "credential storage key is missing; clear the session and sign in again");

  // Saving makes a new key where the load refused to, which is how a lost key is recovered from.
  ASSERT_TRUE(save_remembered_account({SecretString("e"), SecretString("g"), SecretString("p2")}));
  auto loaded = load_remembered_account();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->passphrase.view(), "p2");

  write_file(path(), R"({"version":2,"ciphertext_b64":""})");
  EXPECT_EQ(load_error(), "credential record authentication failed");
}

TEST_F(EncryptedRecordTest, LegacyEntryIsRemovedAndReportedOnce) {
  // The obsolete form kept the whole record in the store under the label itself; the present
  // storage key has a longer entry name. No record file exists here, so the load comes upon this
  // entry.
  store_->put(constants::kCredentialService, kLabel, "an old whole record");
  write_file(file(".machine_pepper"), "pepper");
  EXPECT_EQ(load_error(), "an obsolete credential record was removed; sign in again");
  EXPECT_FALSE(store_->contains(constants::kCredentialService, kLabel));
  EXPECT_FALSE(std::filesystem::exists(file(".machine_pepper")));
  // The removal is an error just once. The next load succeeds without a record.
  auto second = load_remembered_account();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST_F(EncryptedRecordTest, LegacyEntryThatCannotBeRemoved) {
  store_->put(constants::kCredentialService, kLabel, "an old whole record");
  // The entry can still be read but not deleted, and that is an error of its own rather than "no
  // record".
  store_->fail_removes(platform::CredentialStoreFailure::other);
  EXPECT_EQ(load_error(),
            "obsolete credential record removal failed: scripted credential store failure");
  // Unreadable legacy entries, and a store that cannot be used, mean "no record".
  store_->fail_reads(platform::CredentialStoreFailure::other);
  auto loaded = load_remembered_account();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  // With a null override there is no store at all until the end of the test, and the load must
  // still succeed without a record.
  platform::ScopedCredentialStoreOverride no_store(nullptr);
  loaded = load_remembered_account();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(EncryptedRecordTest, SaveRemovesWhatEarlierVersionsLeft) {
  store_->put(constants::kCredentialService, kLabel, "an old whole record");
  write_file(file(".machine_pepper"), "pepper");
  ASSERT_TRUE(save_remembered_account({SecretString("e"), SecretString("g"), SecretString("p")}));
  EXPECT_FALSE(store_->contains(constants::kCredentialService, kLabel));
  EXPECT_FALSE(std::filesystem::exists(file(".machine_pepper")));
  // The pepper belongs to the session and remembered-account records only.
  write_file(file(".machine_pepper"), "pepper");
  // Saved under another label, a record must leave the pepper file alone.
  ASSERT_TRUE(save_encrypted_record("account-deletion-receipt", file("r.json"),
                                    SecretString(R"({"a":1})")));
  EXPECT_TRUE(std::filesystem::exists(file(".machine_pepper")));
}

TEST_F(EncryptedRecordTest, DeleteRemovesRecordKeyAndLegacyLeftoversAndToleratesNothing) {
  // Nothing has been saved yet, and deleting must succeed all the same.
  EXPECT_TRUE(delete_credential_record(kLabel, path()));
  ASSERT_TRUE(save_remembered_account({SecretString("e"), SecretString("g"), SecretString("p")}));
  store_->put(constants::kCredentialService, kLabel, "legacy");
  write_file(file(".machine_pepper"), "pepper");
  ASSERT_TRUE(delete_credential_record(kLabel, path()));
  // An empty store proves that the storage key went together with the legacy entry. The empty
  // directory proves the same for the record file, any fallback key file and the pepper.
  EXPECT_EQ(store_->size(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir()));
  // A backup of the file restored later cannot be opened any more.
  auto loaded = load_remembered_account();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

}  // namespace
}  // namespace velmor
