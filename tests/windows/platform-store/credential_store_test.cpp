// The Credential Manager binding, with real calls: round trips, missing entries, the limit of
// 2,560 bytes of UTF-16 and the names under which the entries are kept.

// clang-format off
#include <windows.h>  // before the headers that need its types
#include <wincred.h>
// clang-format on

#include "velmor/platform/credential_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::platform {
namespace {

// The service name is the same for every test of a run, so a test that enumerates it relies on
// `TearDown` having removed what earlier tests wrote.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The result is dropped because some recorded entries are gone already or were refused when
    // written.
    for (const auto& entry : written_) (void)store_->remove(service_, entry);
  }
  void write_ok(const std::string& entry, std::string_view secret) {
    // Recorded before the write, so that `TearDown` also covers an entry whose write or later
    // check fails.
    written_.push_back(entry);
    auto wrote = store_->write(service_, entry, secret);
    ASSERT_TRUE(wrote) << wrote.error().message;
  }
  // The raw credential the binding made, or null.
  static std::unique_ptr<CREDENTIALW, decltype(&CredFree)> raw(const std::wstring& target) {
    CREDENTIALW* c = nullptr;
    // A failed read gives null, and a unique_ptr does not call its deleter on null, so CredFree
    // runs only on a credential that was really read.
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &c)) c = nullptr;
    return {c, &CredFree};
  }

  std::shared_ptr<CredentialStore> store_ = system_credential_store();
  // The process id keeps test programs that run at the same time out of each other's entries.
  const std::string service_ = "velmor-test-" + std::to_string(GetCurrentProcessId());
  std::vector<std::string> written_;
};

TEST_F(CredentialStoreTest, SecretsComeBackAsWritten) {
  ASSERT_NE(store_, nullptr);
  struct Case {
    const char* name;
    std::string secret;
  };
  // The cases cover text of one, two and four UTF-8 bytes per character, and the empty secret,
  // which must come back as an empty secret and not as a missing entry.
  const std::vector<Case> cases = {
      {"ascii", "q83hTMo0yB0Gm2qyG+XcsBv1sNfZ1ylx7CQ1Yhf0Vbk="},
      {"latin", "Grüße, Åsa"},
      {"outside-bmp", "key \xF0\x9F\x94\x91 and \xF0\x9F\x98\x80"},
      {"json", R"({"schema":1,"records":[]})"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_ok(c.name, c.secret);
    auto read = store_->read(service_, c.name);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->view(), c.secret);
  }
}

TEST_F(CredentialStoreTest, AWriteReplacesTheSecretAndARemoveDeletesIt) {
  write_ok("entry", "first");
  write_ok("entry", "second");
  auto read = store_->read(service_, "entry");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->view(), "second");

  ASSERT_TRUE(store_->remove(service_, "entry"));
  auto gone = store_->read(service_, "entry");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, CredentialStoreFailure::missing);
  // Removing an entry that is not there is reported as missing, not passed over as a success.
  auto again = store_->remove(service_, "entry");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, CredentialStoreFailure::missing);
}

TEST_F(CredentialStoreTest, TheSecretIsKeptAsUtf16UnderServiceSlashEntry) {
  // These are 7 bytes of UTF-8: one for A, two for U+00E4 and four for U+1F511. As UTF-16 they are
  // 1 + 1 + 2 = 4 units, so the blob must be 8 bytes long.
  write_ok("default-storage-key-v2", "A\xC3\xA4\xF0\x9F\x94\x91");
  const std::wstring target =
      std::wstring(service_.begin(), service_.end()) + L"/default-storage-key-v2";
  auto credential = raw(target);
  ASSERT_NE(credential, nullptr);
  EXPECT_EQ(credential->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_STREQ(credential->UserName, L"default-storage-key-v2");
  const std::wstring expected = L"A\u00e4\U0001F511";
  ASSERT_EQ(credential->CredentialBlobSize, expected.size() * sizeof(wchar_t));
  // The blob has no terminator, as the size check above shows, so the length is given explicitly.
  EXPECT_EQ(
      std::wstring(reinterpret_cast<const wchar_t*>(credential->CredentialBlob), expected.size()),
      expected);
}

TEST_F(CredentialStoreTest, EnumeratingTheServiceFindsEveryEntry) {
  write_ok("signed-updater-recovery-v1", "{}");
  write_ok("default-storage-key-v2", "k");
  const std::wstring filter = std::wstring(service_.begin(), service_.end()) + L"/*";
  DWORD count = 0;
  PCREDENTIALW* found = nullptr;
  ASSERT_TRUE(CredEnumerateW(filter.c_str(), 0, &count, &found));
  std::vector<std::wstring> users;
  for (DWORD i = 0; i < count; ++i) users.emplace_back(found[i]->UserName);
  // One call frees the array and the credentials it points to, so the user names are copied out
  // before it.
  CredFree(found);
  // Sorted so that the comparison does not depend on the order in which the entries were
  // enumerated.
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users,
            (std::vector<std::wstring>{L"default-storage-key-v2", L"signed-updater-recovery-v1"}));
}

TEST_F(CredentialStoreTest, SecretsOfMoreThan2560BytesAreRefusedByTheBinding) {
  struct Case {
    const char* name;
    std::string secret;
    bool kept;
  };
  std::string emoji;
  // 640 of these take 640 * 2 units * 2 bytes = 2,560 bytes as UTF-16, exactly the limit. An ASCII
  // character takes 2 bytes, so 1,280 of them fit and one more makes 2,562.
  for (int i = 0; i < 640; ++i) emoji += "\xF0\x9F\x94\x91";  // two UTF-16 units each
  const std::vector<Case> cases = {
      {"1280-units", std::string(1280, 'x'), true},
      {"1281-units", std::string(1281, 'x'), false},
      {"640-surrogate-pairs", emoji, true},
      {"640-pairs-and-one", emoji + "x", false},
      {"100000-bytes", std::string(100000, 'x'), false},
      // The recovery journal's sizes: three usual records (1,155 characters) fit, four (1,532)
      // do not.
      {"journal-of-three", std::string(1155, 'j'), true},
      {"journal-of-four", std::string(1532, 'j'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused cases are recorded too: if the binding kept one by mistake, the entry would still be
    // removed.
    written_.push_back(c.name);
    auto wrote = store_->write(service_, c.name, c.secret);
    EXPECT_EQ(wrote.ok(), c.kept);
    if (c.kept) {
      auto read = store_->read(service_, c.name);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->view(), c.secret);
      continue;
    }
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().kind, CredentialStoreFailure::other);
    EXPECT_NE(wrote.error().message.find("the credential store keeps at most 2560"),
              std::string::npos)
        << wrote.error().message;
    // Nothing was written.
    auto read = store_->read(service_, c.name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, CredentialStoreFailure::missing);
  }
  // The message gives the size after conversion, 1,281 * 2 = 2,562, and not the 1,281 bytes passed
  // in.
  auto refused = store_->write(service_, "1281", std::string(1281, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the secret takes 2562 bytes as UTF-16; the credential store keeps at most 2560");
}

TEST_F(CredentialStoreTest, ABlobThatIsNotUtf16TextIsAFailureNotASecret) {
  const std::wstring target = std::wstring(service_.begin(), service_.end()) + L"/odd";
  // The blobs below go in through CredWriteW, past the binding, so the entry has to be recorded by
  // hand for `TearDown`.
  written_.push_back("odd");
  struct Blob {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  // Three bytes cannot be whole UTF-16 units. In the second blob 0x3d 0xd8 is the little-endian
  // unit 0xD83D, a high surrogate, and the unit after it is a plain 'a' where a low surrogate
  // would have to be.
  const std::vector<Blob> blobs = {
      {"odd-length", {'a', 0, 'b'}},
      {"unpaired-surrogate", {0x3d, 0xd8, 'a', 0}},
  };
  for (const auto& b : blobs) {
    SCOPED_TRACE(b.name);
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    // The structure's pointers are not const although CredWriteW only reads through them, hence
    // the casts here and for the blob.
    c.TargetName = const_cast<wchar_t*>(target.c_str());
    c.CredentialBlobSize = static_cast<DWORD>(b.bytes.size());
    c.CredentialBlob = const_cast<unsigned char*>(b.bytes.data());
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&c, 0));
    auto read = store_->read(service_, "odd");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, CredentialStoreFailure::other);
    EXPECT_EQ(read.error().message, "the credential's secret is not UTF-16 text");
  }
}

TEST_F(CredentialStoreTest, NamesThatCouldMeetAnotherPairAreRefused) {
  // With a slash allowed in the service, "velmor/client" with "x" and "velmor" with "client/x"
  // would both become the target "velmor/client/x". The other rows have an empty half or a byte,
  // 0xFF, that UTF-8 never uses.
  for (const auto& [service, entry] : std::vector<std::pair<std::string, std::string>>{
           {"velmor/client", "x"}, {"", "x"}, {service_, ""}, {service_, "bad\xFF"}}) {
    auto wrote = store_->write(service, entry, "secret");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().kind, CredentialStoreFailure::other);
  }
  // 0xC3 opens a two-byte sequence whose second byte is absent.
  auto bad_text = store_->write(service_, "bad-text", "\xC3");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message, "the secret is not valid UTF-8 text");
}

TEST(CredentialStoreOverride, AnOverrideStandsInWhileItLives) {
  const auto system = system_credential_store();
  ASSERT_NE(system, nullptr);
  {
    // A null override counts as an override: callers then get no store at all, not the system's
    // one.
    ScopedCredentialStoreOverride none(nullptr);
    EXPECT_EQ(system_credential_store(), nullptr);
  }
  // This compares pointers, so the very same store object must come back once the override has
  // ended.
  EXPECT_EQ(system_credential_store(), system);
}

}  // namespace
}  // namespace velmor::platform
