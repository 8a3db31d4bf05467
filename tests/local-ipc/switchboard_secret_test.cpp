// The switchboard secret in the credential store, with the fallback file where the store has no
// usable entry, and the endpoint name derived from it.

#include "velmor/ipc/switchboard_secret.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "velmor/base/base64.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/file_mode.hpp"
#include "velmor/testing/memory_credential_store.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::ipc {
namespace {

using platform::CredentialStoreFailure;
using testing::MemoryCredentialStore;

// Runs load_or_create_switchboard_secret against an in-memory credential store and a temporary
// home, to pin down which of the two places, store or fallback file, supplies the secret in each
// state. A fixture test first installs a ScopedCredentialStoreOverride, then sets the store's
// contents or failures, loads, and compares the result with the stored text and the file. All
// these comparisons use unpadded base64 text. The last test needs no store or home and derives
// endpoint names from raw bytes.
constexpr auto kService = constants::kSwitchboardService;
constexpr auto kEntry = constants::kSwitchboardSecretEntry;

// Encodes n bytes of 'k'. 32 bytes give the 43 characters of a valid entry; 31 give 42 and 33 give
// 44, which still decode, so they reach the length check.
std::string stored_text(std::size_t n) {
  return base64_encode_string(Base64Form::standard_no_padding, std::string(n, 'k'));
}

using velmor::testing::read_file;

// Uses the same unpadded form as the store and the file, so the three can be compared as plain
// strings.
std::string text_of(const SwitchboardSecret& s) {
  return base64_encode_string(Base64Form::standard_no_padding, s.key());
}

class SwitchboardSecretTest : public ::testing::Test {
 protected:
  std::filesystem::path fallback() const {
    return home_.program_dir() / kSwitchboardSecretFileName;
  }
  // GoogleTest builds a new fixture for each test, so no secret carries over from one test to the
  // next.
  testing::TempHome home_;
  // Shared, because the override takes the store while the test keeps its own handle to set
  // failures and count writes.
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
};

TEST_F(SwitchboardSecretTest, FirstCallCreatesInStoreAndFileAndLaterCallsReturnIt) {
  platform::ScopedCredentialStoreOverride use(store_);
  auto first = load_or_create_switchboard_secret();
  ASSERT_TRUE(first) << first.error().message();
  const auto stored = store_->get(kService, kEntry);
  ASSERT_TRUE(stored);
  // 32 bytes are 256 bits; at 6 bits a character that is 42.67, so 43 without padding.
  EXPECT_EQ(stored->size(), 43u);
  EXPECT_EQ(*stored, text_of(*first));
  EXPECT_EQ(read_file(fallback()), *stored);
  EXPECT_TRUE(testing::has_posix_mode(fallback(), 0600));

  auto second = load_or_create_switchboard_secret();
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(*second), *stored);
  // Still one write: the second load read the entry and did not save it again.
  EXPECT_EQ(store_->write_count(), 1);
}

TEST_F(SwitchboardSecretTest, MalformedStoredTextsAreRefusedAndKept) {
  platform::ScopedCredentialStoreOverride use(store_);
  struct Case {
    std::string text;
    const char* inner;
  };
  // The first text is a correct 32-byte value with its usual padding, refused because only the
  // unpadded form is accepted.
  const std::vector<Case> cases = {
      {stored_text(32) + "=", "decode Velmor local IPC identity"},
      {"not base64!", "decode Velmor local IPC identity"},
      {stored_text(31), "Velmor local IPC identity has the wrong length"},
      {stored_text(33), "Velmor local IPC identity has the wrong length"},
  };
  for (const auto& c : cases) {
    store_->put(kService, kEntry, c.text);
    auto r = load_or_create_switchboard_secret();
    ASSERT_FALSE(r) << c.text;
    // The outer message is the same for every case; only the cause tells a decoding failure from a
    // wrong length.
    EXPECT_EQ(r.error().message(), "read Velmor local IPC identity");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), c.inner);
    // A refused entry must not be replaced by a new secret, since that would change the endpoint
    // name without any error.
    EXPECT_EQ(store_->get(kService, kEntry), c.text);
  }
}

TEST_F(SwitchboardSecretTest, WithoutAStoreTheFallbackFileHoldsTheSecret) {
  // A null store stands for a system without one. This override is still in scope when the second
  // is stacked on it below; they end in reverse order.
  platform::ScopedCredentialStoreOverride none(nullptr);
  auto created = load_or_create_switchboard_secret();
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(read_file(fallback()), text_of(*created));
  auto again = load_or_create_switchboard_secret();
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(*again), text_of(*created));

  // Once a store is usable but has no entry, the file's secret stays in force.
  platform::ScopedCredentialStoreOverride use(store_);
  // The store is still empty here, so an equal secret can only have come from the file.
  auto with_store = load_or_create_switchboard_secret();
  ASSERT_TRUE(with_store);
  EXPECT_EQ(text_of(*with_store), text_of(*created));
}

TEST_F(SwitchboardSecretTest, StoreFailuresFallBackToTheFile) {
  platform::ScopedCredentialStoreOverride use(store_);
  // A locked or silent store on the first start: the secret is made in the file alone.
  store_->fail_reads(CredentialStoreFailure::other);
  auto unreadable = load_or_create_switchboard_secret();
  ASSERT_TRUE(unreadable) << unreadable.error().message();
  EXPECT_EQ(read_file(fallback()), text_of(*unreadable));
  // A failed read does not show that the entry is absent. Writing now could replace a secret that
  // the store holds but cannot give.
  EXPECT_EQ(store_->write_count(), 0);
  auto still = load_or_create_switchboard_secret();
  ASSERT_TRUE(still);
  EXPECT_EQ(text_of(*still), text_of(*unreadable));

  // The store answers again without the entry: the file's secret stays and is copied there.
  store_->fail_reads(std::nullopt);
  auto unlocked = load_or_create_switchboard_secret();
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(text_of(*unlocked), text_of(*unreadable));
  EXPECT_EQ(store_->get(kService, kEntry), text_of(*unreadable));

  // A file written by hand (with a line end) is read while the store fails.
  std::filesystem::create_directories(home_.program_dir());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load. It differs from the store's entry, which shows below that the file was used.
  std::ofstream(fallback()) << stored_text(32) << "\n";
  store_->fail_reads(CredentialStoreFailure::other);
  auto from_file = load_or_create_switchboard_secret();
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(text_of(*from_file), stored_text(32));

  // A store that cannot be written: the new secret lives in the file alone.
  std::filesystem::remove(fallback());
  // Unlike `other`, `missing` reports that there is no entry, so with the file gone too a new
  // secret has to be made and the store write is tried.
  store_->fail_reads(CredentialStoreFailure::missing);
  store_->fail_writes(CredentialStoreFailure::other);
  auto file_only = load_or_create_switchboard_secret();
  ASSERT_TRUE(file_only) << file_only.error().message();
  EXPECT_EQ(read_file(fallback()), text_of(*file_only));
}

TEST_F(SwitchboardSecretTest, TheStoresSecretIsMirroredToAMissingOrStaleFile) {
  platform::ScopedCredentialStoreOverride use(store_);
  store_->put(kService, kEntry, stored_text(32));
  auto read = load_or_create_switchboard_secret();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read_file(fallback()), stored_text(32));

  // The store wins over a file that holds another secret, and the file follows it; so a later
  // start with a locked keyring keeps the same secret.
  std::ofstream(fallback(), std::ios::trunc)
      << base64_encode_string(Base64Form::standard_no_padding, std::string(32, 'o'));
  // The 'o' secret is well formed, so only the store's precedence can reject it.
  auto again = load_or_create_switchboard_secret();
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(*again), stored_text(32));
  EXPECT_EQ(read_file(fallback()), stored_text(32));
  store_->fail_reads(CredentialStoreFailure::other);
  auto locked = load_or_create_switchboard_secret();
  ASSERT_TRUE(locked);
  EXPECT_EQ(text_of(*locked), stored_text(32));
}

TEST_F(SwitchboardSecretTest, NothingWritableFailsWithTheSaveContext) {
  platform::ScopedCredentialStoreOverride use(store_);
  store_->fail_writes(CredentialStoreFailure::other);
  // This must come before any load creates the folder: ofstream cannot open a directory and
  // reports nothing by itself.
  std::ofstream(home_.program_dir()) << "a file where the program's folder belongs";
  auto r = load_or_create_switchboard_secret();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "save Velmor local IPC identity");
  EXPECT_FALSE(store_->contains(kService, kEntry));
}

TEST_F(SwitchboardSecretTest, ConcurrentFirstCallersGetTheSameSecret) {
  platform::ScopedCredentialStoreOverride use(store_);
  // Sized before the threads start, so each writes its own element without a lock and nothing is
  // reallocated.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto s = load_or_create_switchboard_secret();
      if (s) seen[i] = text_of(*s);
    });
  }
  for (auto& t : threads) t.join();
  // A failed load leaves an empty string. If all eight failed, this loop would still pass, and the
  // store checks below would catch it.
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(store_->get(kService, kEntry), seen[0]);
  EXPECT_EQ(store_->write_count(), 1);
}

TEST(SwitchboardPipeName, IsAPureFunctionOfTheSecret) {
  const auto a = SwitchboardSecret::from_bytes(std::vector<std::uint8_t>(32, 1));
  const auto b = SwitchboardSecret::from_bytes(std::vector<std::uint8_t>(32, 2));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(SwitchboardSecret::from_bytes(std::vector<std::uint8_t>(31, 1)));
  const std::string name = switchboard_pipe_name(*a);
  // The prefix has 11 characters; 32 hexadecimal digits follow.
  ASSERT_EQ(name.size(), 11u + 32u);
  EXPECT_EQ(name.substr(0, 11), "velmor-kvx-");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 11), std::string::npos);
  EXPECT_EQ(name, switchboard_pipe_name(a->clone()));
  EXPECT_NE(name, switchboard_pipe_name(*b));
}

}  // namespace
}  // namespace velmor::ipc
