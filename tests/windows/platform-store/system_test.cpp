// The profile and configuration folders, private folders, launch at login, the process's
// protection against memory readers and the sized-stack thread.

// clang-format off
#include <windows.h>  // before the headers that need its types
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_folder.hpp"
#include "velmor/platform/autostart.hpp"
#include "velmor/platform/core_dumps.hpp"
#include "velmor/platform/profile_dir.hpp"
#include "velmor/platform/sized_stack_thread.hpp"
#include "velmor/platform/user_config_dir.hpp"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

fs::path known(REFKNOWNFOLDERID id) {
  wchar_t* raw = nullptr;
  EXPECT_EQ(::SHGetKnownFolderPath(id, 0, nullptr, &raw), S_OK);
  fs::path p(raw);
  ::CoTaskMemFree(raw);
  return p;
}

std::wstring sddl_of(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &text, nullptr);
  std::wstring out = text != nullptr ? text : L"";
  ::LocalFree(text);
  ::LocalFree(descriptor);
  return out;
}

std::wstring my_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[512];
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::wstring out = text;
  ::LocalFree(text);
  return out;
}

// The SDDL text with the given ACEs taken out and a missing protection flag put in (Wine drops
// it), to compare what is left.
std::wstring without_aces(std::wstring sddl, std::initializer_list<std::wstring> aces) {
  for (const auto& ace : aces) {
    for (auto at = sddl.find(ace); at != std::wstring::npos; at = sddl.find(ace)) {
      sddl.erase(at, ace.size());
    }
  }
  if (sddl == L"D:") sddl = L"D:P";
  return sddl;
}

TEST(ProfileDir, TheProfileIsTheKnownFolderProfileAndTheConfigTheRoamingAppData) {
  const auto profile = user_profile_dir();
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, known(FOLDERID_Profile));
  EXPECT_TRUE(profile->is_absolute());
  EXPECT_TRUE(fs::is_directory(*profile));
  const auto config = user_config_dir();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, known(FOLDERID_RoamingAppData));
}

TEST(ProfileDir, FoldersMadeHereLetTheUserAloneIn) {
  testing::TempFolder dir;
  const fs::path deep = dir.path() / "a" / ".velmor";
  ASSERT_FALSE(create_private_dirs(deep));
  ASSERT_TRUE(fs::is_directory(deep));
  // The code asks for the user alone, not inherited ("D:P(A;OICI;FA;;;<user>)"). Wine keeps no
  // access list of its own on files and answers one made from the Unix mode, which adds SYSTEM;
  // what both show is that nobody else is let in.
  for (const fs::path& made : {deep, dir.path() / "a"}) {
    const std::wstring sddl = sddl_of(made);
    EXPECT_NE(sddl.find(L"(A;OICI;FA;;;" + my_sid() + L")"), std::wstring::npos) << sddl;
    EXPECT_EQ(without_aces(sddl, {L"(A;OICI;FA;;;" + my_sid() + L")", L"(A;OICI;FA;;;SY)"}),
              L"D:P");
  }
  // Again: nothing to do.
  EXPECT_FALSE(create_private_dirs(deep));
  EXPECT_TRUE(check_own_folder(deep, "program folder"));
  EXPECT_TRUE(check_own_folder(dir.path() / "absent", "program folder"));
  // A file in the way.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(create_private_dirs(dir.path() / "file" / "below"),
            std::make_error_code(std::errc::not_a_directory));
}

class AutostartTest : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  void TearDown() override { (void)autostart_->disable(); }
  std::wstring stored() const {
    wchar_t value[2048];
    DWORD size = sizeof value;
    if (::RegGetValueW(HKEY_CURRENT_USER, kRun, name_.c_str(), RRF_RT_REG_SZ, nullptr, value,
                       &size) != ERROR_SUCCESS) {
      return L"(none)";
    }
    return value;
  }
  const std::wstring name_ = L"Velmorix Test " + std::to_wstring(::GetCurrentProcessId());
  std::unique_ptr<Autostart> autostart_ =
      make_autostart({"com.kaldrith.velmor",
                      "Velmorix Test " + std::to_string(::GetCurrentProcessId()),
                      fs::path(L"C:\\Program Files\\Velmorix\\velmor-app.exe"),
                      {"--background", "with space", "quote\"d", "trailing\\"}});
};

TEST_F(AutostartTest, TheRunValueIsWrittenReadAndRemoved) {
  ASSERT_EQ(autostart_->is_enabled().value(), false);
  ASSERT_TRUE(autostart_->enable());
  EXPECT_EQ(autostart_->is_enabled().value(), true);
  const std::wstring command = stored();
  EXPECT_EQ(command,
            L"\"C:\\Program Files\\Velmorix\\velmor-app.exe\" \"--background\" \"with space\" "
            L"\"quote\\\"d\" \"trailing\\\\\"");
  // The command line reads back as the same words.
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(command.c_str(), &argc);
  ASSERT_EQ(argc, 5);
  EXPECT_STREQ(argv[1], L"--background");
  EXPECT_STREQ(argv[3], L"quote\"d");
  EXPECT_STREQ(argv[4], L"trailing\\");
  ::LocalFree(argv);

  ASSERT_TRUE(autostart_->enable());  // replacing is fine
  ASSERT_TRUE(autostart_->disable());
  EXPECT_EQ(autostart_->is_enabled().value(), false);
  EXPECT_EQ(stored(), L"(none)");
  EXPECT_TRUE(autostart_->disable());  // absent: still success
}

TEST(CoreDumps, TheProcessLetsOtherProcessesOfTheUserOnlyWaitAskAndEnd) {
  ASSERT_TRUE(forbid_core_dumps());
  EXPECT_NE(::GetErrorMode() & SEM_NOGPFAULTERRORBOX, 0u);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &text, nullptr);
  const std::wstring sddl = text;
  ::LocalFree(text);
  ::LocalFree(descriptor);
  // Asked for: "D:P(A;;0x101001;;;<user>)(A;;GA;;;SY)"; Wine drops the protection flag.
  EXPECT_EQ(without_aces(sddl, {L"(A;;0x101001;;;" + my_sid() + L")", L"(A;;GA;;;SY)",
                                L"(A;;0x1fffff;;;SY)"}),
            L"D:P")
      << sddl;
  EXPECT_NE(sddl.find(L"(A;;0x101001;;;" + my_sid() + L")"), std::wstring::npos) << sddl;
}

TEST(SizedStackThread, TheBodyRunsOnAStackOfTheAskedSize) {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  EXPECT_EQ(run_on_sized_stack_thread(8 << 20, [&] { ::GetCurrentThreadStackLimits(&low, &high); }),
            0);
  EXPECT_GE(high - low, static_cast<ULONG_PTR>(8 << 20));
}

}  // namespace
}  // namespace velmor::platform
