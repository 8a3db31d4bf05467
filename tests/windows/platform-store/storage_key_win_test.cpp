// The storage keys of the client core on the real Credential Manager and data protection: the
// key goes into the entry `velmor-client/<label>-storage-key-v2` and, protected for the user,
// into the fallback file of the profile folder, which serves when the entry is gone.

// clang-format off
#include <windows.h>  // before the headers that need its types
#include <shlobj.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "velmor/base/base64.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/records/storage_key.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/platform/data_protection.hpp"

namespace velmor {
namespace {

class StorageKeyOnWindows : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)platform::system_credential_store()->remove("velmor-client", entry_);
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
  std::string stored_entry() {
    auto read = platform::system_credential_store()->read("velmor-client", entry_);
    return read ? std::string(read->view()) : std::string("(none)");
  }
  std::string file_text() const {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  const std::string label_ = "store-test-" + std::to_string(::GetCurrentProcessId());
  const std::string entry_ = storage_key_entry_name(label_);
  const std::filesystem::path file_ = *fallback_key_path(label_);
};

TEST_F(StorageKeyOnWindows, ANewKeyGoesToTheEntryAndToAProtectedFallbackFile) {
  auto none = get_storage_key(label_, StorageKeyUse::existing);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto made = get_storage_key(label_, StorageKeyUse::create_missing);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(*made);
  const std::string key_text((*made)->to_text().view());
  EXPECT_EQ(stored_entry(), key_text);

  // The file is in the profile folder's `.velmor` and holds the protected blob, not the key.
  wchar_t* profile = nullptr;
  ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile), S_OK);
  EXPECT_EQ(file_.parent_path(), std::filesystem::path(profile) / ".velmor");
  ::CoTaskMemFree(profile);
  const std::string text = file_text();
  EXPECT_NE(text, key_text);
  auto blob = base64_decode_vec(Base64Form::standard, text);
  ASSERT_TRUE(blob);
  auto plain = platform::unprotect_for_current_user(*blob);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->equals((*made)->bytes()));

  auto again = get_storage_key(label_, StorageKeyUse::existing);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(std::string((*again)->to_text().view()), key_text);
}

TEST_F(StorageKeyOnWindows, AKeyWhoseEntryTheUserDeletedComesFromTheFile) {
  auto made = get_storage_key(label_, StorageKeyUse::create_missing);
  ASSERT_TRUE(made && *made);
  const std::string key_text((*made)->to_text().view());
  ASSERT_TRUE(platform::system_credential_store()->remove("velmor-client", entry_));

  auto from_file = get_storage_key(label_, StorageKeyUse::existing);
  ASSERT_TRUE(from_file && *from_file);
  EXPECT_EQ(std::string((*from_file)->to_text().view()), key_text);
  EXPECT_EQ(stored_entry(), "(none)");  // reading writes nothing

  auto renewed = get_storage_key(label_, StorageKeyUse::create_missing);
  ASSERT_TRUE(renewed && *renewed);
  EXPECT_NE(std::string((*renewed)->to_text().view()), key_text);
  EXPECT_EQ(stored_entry(), std::string((*renewed)->to_text().view()));
}

}  // namespace
}  // namespace velmor
