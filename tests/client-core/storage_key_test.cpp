// Where a record label's storage key comes from, what is written when it is made, and how the
// credential store's and the fallback file's texts are decoded.
#include "velmor/core/records/storage_key.hpp"

#include <gtest/gtest.h>

#include "velmor/base/random.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/platform/data_protection.hpp"
#include "velmor/testing/file_mode.hpp"
#include "velmor/testing/record_fixture.hpp"

namespace velmor {
namespace {

using platform::CredentialStoreFailure;
using testing::read_file;
using testing::write_file;

// The label the tests ask get_storage_key() for. The store entry below and the fallback file's
// name both begin with it and are spelled out in full, so a change in how they are derived makes
// these tests fail.
constexpr std::string_view kKeyLabel = "default";
constexpr std::string_view kEntry = "default-storage-key-v2";

// Gives a key's text form as an ordinary string, so that an empty string can stand for no key in
// comparisons. The text is standard base64: 32 bytes give 44 characters, the last of them an
// equals sign.
std::string text_of(const StorageKey& key) {
  return std::string(key.to_text().view());
}

// Makes the text of a protected fallback file: data protection wraps the bytes, and base64 turns
// the blob into text. It takes bytes of any length, which lets the decoding test wrap a key that
// is one byte short.
std::string protected_text(std::span<const std::uint8_t> bytes) {
  const auto blob = platform::protect_for_current_user(bytes);
  return base64_encode_string(Base64Form::standard, blob->span());
}

// Adds direct views of the two places where a key is kept. They read the store and the file
// without get_storage_key(), so a test can hold what was written against what the call returned.
class StorageKeyTest : public testing::RecordTest {
 protected:
  std::filesystem::path key_file() const { return file("default-storage-key-fallback.key"); }
  std::string store_key() const {
    return store_->get(constants::kCredentialService, kEntry).value_or("");
  }
  // The key the fallback file holds, in its text form, or "" without a file.
  std::string file_key() const {
    if (!std::filesystem::exists(key_file())) return "";
    auto key = decode_fallback_key(read_file(key_file()));
    return key ? text_of(*key) : "undecodable";
  }
};

// The source of the key in every state of the store and the fallback file.
TEST_F(StorageKeyTest, BranchTable) {
  // Two random keys serve the whole table. They differ from each other, so the returned text alone
  // tells which place the key came from, and a third text means a newly made key.
  const std::string store_text = text_of(StorageKey::generate());
  const std::string file_text = text_of(StorageKey::generate());
  // The value unusable arranges nothing itself: the case's read_failure makes the store fail. With
  // none the override is a null store, while missing is a working store without the entry.
  enum class Store { none, unusable, missing, holds_key, holds_garbage };
  enum class Outcome { none, store_key, file_key, new_key };
  struct Case {
    const char* name;
    Store store;
    bool fallback_file;
    bool create;
    std::optional<CredentialStoreFailure> read_failure;
    std::optional<CredentialStoreFailure> write_failure;
    Outcome outcome;
    // With an error text set, the loop checks the message and goes on to the next case, so outcome
    // and the two flags below are not looked at.
    const char* error;  // when the call fails
    bool store_gets_new_key;
    bool file_gets_new_key;
  };
  const auto other = CredentialStoreFailure::other;
  // The rows give the order of precedence. A key in the store wins, and garbage there is an error
  // even beside a good file. If the store has no entry, reading takes the file's key, but creating
  // makes a new key and overwrites the file with it. With no store, the file's key is used even
  // when creating is allowed. A failing store falls back to the file; if that is missing too,
  // reading reports the store's failure and creating makes a key that only the file holds.
  const Case cases[] = {
      {"no binding, nothing stored",
       Store::none,
       false,
       false,
       {},
       {},
       Outcome::none,
       nullptr,
       false,
       false},
      {"no binding, create",
       Store::none,
       false,
       true,
       {},
       {},
       Outcome::new_key,
       nullptr,
       false,
       true},
      {"no binding, file",
       Store::none,
       true,
       false,
       {},
       {},
       Outcome::file_key,
       nullptr,
       false,
       false},
      {"no binding, file, create",
       Store::none,
       true,
       true,
       {},
       {},
       Outcome::file_key,
       nullptr,
       false,
       false},
      {"store wins over file",
       Store::holds_key,
       true,
       false,
       {},
       {},
       Outcome::store_key,
       nullptr,
       false,
       false},
      {"store wins over file, create",
       Store::holds_key,
       true,
       true,
       {},
       {},
       Outcome::store_key,
       nullptr,
       false,
       false},
      {"store garbage beats good file",
       Store::holds_garbage,
       true,
       false,
       {},
       {},
       Outcome::none,
       "OS-protected credential key is invalid",
       false,
       false},
      {"entry missing, file",
       Store::missing,
       true,
       false,
       {},
       {},
       Outcome::file_key,
       nullptr,
       false,
       false},
      {"entry missing, nothing",
       Store::missing,
       false,
       false,
       {},
       {},
       Outcome::none,
       nullptr,
       false,
       false},
      {"entry missing, create replaces file",
       Store::missing,
       true,
       true,
       {},
       {},
       Outcome::new_key,
       nullptr,
       true,
       true},
      {"entry missing, create, store write fails",
       Store::missing,
       false,
       true,
       {},
       other,
       Outcome::new_key,
       nullptr,
       false,
       true},
      {"store fails, nothing",
       Store::unusable,
       false,
       false,
       other,
       {},
       Outcome::none,
       "OS credential store read failed for this session",
       false,
       false},
      {"store fails, create",
       Store::unusable,
       false,
       true,
       other,
       {},
       Outcome::new_key,
       nullptr,
       false,
       true},
      {"store fails, file",
       Store::unusable,
       true,
       false,
       other,
       {},
       Outcome::file_key,
       nullptr,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home and store. With a shared home, a key file written by an earlier
    // case would be found and taken for this one's.
    testing::TempHome home;
    auto store = std::make_shared<testing::MemoryCredentialStore>();
    platform::ScopedCredentialStoreOverride use(c.store == Store::none ? nullptr : store);
    if (c.store == Store::holds_key) store->put(constants::kCredentialService, kEntry, store_text);
    if (c.store == Store::holds_garbage) store->put(constants::kCredentialService, kEntry, "!!");
    store->fail_reads(c.read_failure);
    store->fail_writes(c.write_failure);
    const auto key_path = home.program_dir() / "default-storage-key-fallback.key";
    if (c.fallback_file) write_file(key_path, file_text);

    auto key = get_storage_key(kKeyLabel,
                               c.create ? StorageKeyUse::create_missing : StorageKeyUse::existing);
    if (c.error != nullptr) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(key) << key.error().message();
    const std::string got = *key ? text_of(**key) : "";
    const std::string in_store = store->get(constants::kCredentialService, kEntry).value_or("");
    const std::string in_file = [&] {
      if (!std::filesystem::exists(key_path)) return std::string();
      auto k = decode_fallback_key(read_file(key_path));
      return k ? text_of(*k) : std::string("undecodable");
    }();
    switch (c.outcome) {
      case Outcome::none:
        EXPECT_FALSE(*key);
        break;
      case Outcome::store_key:
        EXPECT_EQ(got, store_text);
        break;
      case Outcome::file_key:
        EXPECT_EQ(got, file_text);
        break;
      case Outcome::new_key:
        ASSERT_TRUE(*key);
        EXPECT_NE(got, store_text);
        EXPECT_NE(got, file_text);
        break;
    }
    if (c.store_gets_new_key) {
      EXPECT_EQ(in_store, got);
    } else if (c.store != Store::holds_key && c.store != Store::holds_garbage) {
      // A store that began without an entry must still have none. Stores set up with a key or with
      // garbage are left out, since their entry is not empty.
      EXPECT_EQ(in_store, "");
    }
    if (c.file_gets_new_key) {
      EXPECT_EQ(in_file, got);
    } else {
      EXPECT_EQ(in_file, c.fallback_file ? file_text : "");
    }
    if (!c.create) {
      // Reading must not write to the store: in the row "entry missing, file" the file's key is
      // returned but not copied into the store.
      EXPECT_EQ(store->write_count(), 0);
    }
  }
}

TEST_F(StorageKeyTest, NewKeyIsReadBackFromTheStoreAndItsMirrorIsProtected) {
  auto created = get_storage_key(kKeyLabel, StorageKeyUse::create_missing);
  ASSERT_TRUE(created && *created);
  EXPECT_EQ(store_key(), text_of(**created));
  const std::string mirror = read_file(key_file());
  EXPECT_EQ(mirror.find('\n'), std::string::npos);
  auto blob = base64_decode_vec(Base64Form::standard, mirror);
  ASSERT_TRUE(blob);
  // The mirror is the key as the system's data protection wraps it.
  auto opened = platform::unprotect_for_current_user(*blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(base64_encode_string(Base64Form::standard, opened->span()), text_of(**created));

  auto again = get_storage_key(kKeyLabel, StorageKeyUse::existing);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(text_of(**again), text_of(**created));
}

TEST_F(StorageKeyTest, BothWritesFailingReportsBoth) {
  store_->fail_writes(CredentialStoreFailure::other);
  // A regular file takes the name of the program folder, so the directory for the key file cannot
  // be made and the fallback write fails too. The message must then hold both causes, the store's
  // first.
  write_file(dir().parent_path() / ".velmor", "a file where the folder should be");
  auto key = get_storage_key(kKeyLabel, StorageKeyUse::create_missing);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "OS credential store write failed: scripted credential store failure (file fallback "
            "also failed: credential key directory create failed: Not a directory)");
}

// One good copy is enough: with the folder blocked as above but the store working, the call
// succeeds. The table's row with a failing store write shows the opposite case, where the file
// alone takes the key.
TEST_F(StorageKeyTest, MirrorFailureIsIgnoredWhenTheStoreTookTheKey) {
  write_file(dir().parent_path() / ".velmor", "a file where the folder should be");
  auto key = get_storage_key(kKeyLabel, StorageKeyUse::create_missing);
  ASSERT_TRUE(key && *key) << key.error().message();
  EXPECT_EQ(store_key(), text_of(**key));
}

TEST(StorageKeyDecoding, StoreAndFallbackTexts) {
  const auto raw = random_array<32>();
  const std::string plain = base64_encode_string(Base64Form::standard, raw);
  const auto short_raw = random_array<31>();
  const auto foreign = random_array<40>();
  struct Case {
    std::string text;
    const char* store_error;     // decode_storage_key
    const char* fallback_error;  // decode_fallback_key
  };
  const char* invalid = "OS-protected credential key is invalid";
  const char* wrong_length = "OS-protected credential key has the wrong length";
  // The store decoder accepts only base64 of 32 bytes. The fallback decoder takes that too, and
  // treats another decoded length as a wrapped blob. So 31 plain bytes have the wrong length for
  // the store but are an invalid blob for the file, while 31 wrapped bytes unwrap and then fail on
  // length. Empty text decodes to zero bytes and fails in the same two ways. The 43-character text
  // lacks the final equals sign.
  const Case cases[] = {
      {plain, nullptr, nullptr},
      {protected_text(raw), wrong_length, nullptr},
      {plain + "\n", invalid, invalid},         // neither decoder trims; the file reader does
      {plain.substr(0, 43), invalid, invalid},  // padding required
      {"", wrong_length, invalid},
      {base64_encode_string(Base64Form::standard, short_raw), wrong_length, invalid},
      {protected_text(short_raw), wrong_length, wrong_length},
      {base64_encode_string(Base64Form::standard, foreign), wrong_length, invalid},
      {"not base64 at all", invalid, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto from_store = decode_storage_key(c.text);
    auto from_file = decode_fallback_key(c.text);
    if (c.store_error == nullptr) {
      ASSERT_TRUE(from_store);
      EXPECT_TRUE(std::equal(raw.begin(), raw.end(), from_store->bytes().begin()));
    } else {
      ASSERT_FALSE(from_store);
      EXPECT_EQ(from_store.error().message(), c.store_error);
    }
    if (c.fallback_error == nullptr) {
      ASSERT_TRUE(from_file);
      EXPECT_TRUE(std::equal(raw.begin(), raw.end(), from_file->bytes().begin()));
    } else {
      ASSERT_FALSE(from_file);
      EXPECT_EQ(from_file.error().message(), c.fallback_error);
    }
  }
}

TEST_F(StorageKeyTest, FallbackFileReading) {
  // No file is a success without a key, not an error.
  auto none = read_fallback_key(kKeyLabel);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Earlier versions wrote the plain key, sometimes with a line end.
  const std::string plain = text_of(StorageKey::generate());
  // read_fallback_key() trims the space and the line end before the decoder sees the text.
  write_file(key_file(), " " + plain + "\r\n");
  auto trimmed = read_fallback_key(kKeyLabel);
  ASSERT_TRUE(trimmed && *trimmed);
  EXPECT_EQ((*trimmed)->view(), plain);
  auto key = get_storage_key(kKeyLabel, StorageKeyUse::existing);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(text_of(**key), plain);

  // The byte 0xff occurs in no UTF-8 text, so the read itself fails, and get_storage_key() must
  // hand on that error instead of answering that there is no key.
  write_file(key_file(), "\xff\xfe not text");
  auto bad = read_fallback_key(kKeyLabel);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "credential key read failed: stream did not contain valid UTF-8");
  auto through_key = get_storage_key(kKeyLabel, StorageKeyUse::existing);
  ASSERT_FALSE(through_key);
  EXPECT_EQ(through_key.error().message(), bad.error().message());

  // An empty file is not the same as a missing one: it counts as a damaged key and gives an error.
  write_file(key_file(), "");
  auto empty = get_storage_key(kKeyLabel, StorageKeyUse::existing);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "OS-protected credential key is invalid");
}

TEST_F(StorageKeyTest, FallbackKeyFileIsOwnerOnlyText) {
  const StorageKey key = StorageKey::generate();
  // The call makes the folder as well as the file, and both must be closed to other users. The
  // second label shows that the file name follows the label.
  ASSERT_TRUE(write_fallback_key("remembered-account", key));
  const auto path = file("remembered-account-storage-key-fallback.key");
  EXPECT_TRUE(testing::has_posix_mode(path, 0600));
  EXPECT_TRUE(testing::has_posix_mode(dir(), 0700));
  auto back = decode_fallback_key(read_file(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(text_of(*back), text_of(key));
}

// The same walk against the real Secret Service (run by scripts/run-tests.sh).
TEST(StorageKeyKeyring, CreatesInTheKeyringAndReadsItBack) {
  if (std::getenv("VELMOR_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs VELMOR_TEST_KEYRING";
  testing::TempHome home;
  auto store = platform::system_credential_store();
  ASSERT_TRUE(store) << "no Secret Service although VELMOR_TEST_KEYRING is set";
  // The keyring is shared by tests running in parallel: a label of this run's own.
  const std::string label = "test-" + random_uuid_v4();
  const std::string entry = storage_key_entry_name(label);

  auto none = get_storage_key(label, StorageKeyUse::existing);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  auto created = get_storage_key(label, StorageKeyUse::create_missing);
  ASSERT_TRUE(created && *created) << created.error().message();
  auto in_keyring = store->read(constants::kCredentialService, entry);
  ASSERT_TRUE(in_keyring) << in_keyring.error().message;
  EXPECT_EQ(in_keyring->view(), text_of(**created));
  EXPECT_TRUE(std::filesystem::exists(*fallback_key_path(label)));

  // The keyring's key wins over a different fallback file.
  ASSERT_TRUE(write_fallback_key(label, StorageKey::generate()));
  auto again = get_storage_key(label, StorageKeyUse::existing);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(text_of(**again), text_of(**created));

  // The keyring outlives the process and every run makes a new label, so the entry is removed
  // here.
  ASSERT_TRUE(store->remove(constants::kCredentialService, entry));
}

}  // namespace
}  // namespace velmor
