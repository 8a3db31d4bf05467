// The save dialog on Windows: the settings it is given (the proposed name, the one file type,
// the options left at a save dialog's defaults) read back from a real IFileSaveDialog, and the
// dialog shown: answered from another thread as a user would, it gives the chosen path with the
// default extension added, and a cancelled one gives no file.

#include <windows.h>
// After <windows.h>:
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "velmor/platform/desktop/system_desktop.hpp"
#include "win32_save_dialog.hpp"

namespace velmor::platform::desktop {
namespace {

SaveDialogOptions export_options(const std::string& title) {
  SaveDialogOptions options;
  options.title = title;
  options.filter_name = "JSON";
  options.filter_pattern = "*.json";
  options.default_name = "velmor-export-2026-12-17";
  return options;
}

TEST(Win32SaveDialog, TheSettingsReadBackFromTheSystemDialog) {
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  IFileSaveDialog* dialog = nullptr;
  ASSERT_TRUE(SUCCEEDED(::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(&dialog))));
  FILEOPENDIALOGOPTIONS defaults = 0;
  ASSERT_TRUE(SUCCEEDED(dialog->GetOptions(&defaults)));
  ASSERT_TRUE(SUCCEEDED(configure_save_dialog(*dialog, export_options("Save Velmor export"))));
  wchar_t* name = nullptr;
  ASSERT_TRUE(SUCCEEDED(dialog->GetFileName(&name)));
  EXPECT_STREQ(name, L"velmor-export-2026-12-17");
  ::CoTaskMemFree(name);
  UINT type = 0;
  ASSERT_TRUE(SUCCEEDED(dialog->GetFileTypeIndex(&type)));
  EXPECT_EQ(type, 1u);
  FILEOPENDIALOGOPTIONS options = 0;
  ASSERT_TRUE(SUCCEEDED(dialog->GetOptions(&options)));
  EXPECT_EQ(options, defaults) << "no option changed from a save dialog's defaults";
  EXPECT_NE(options & FOS_OVERWRITEPROMPT, 0u)
      << "a file that exists is replaced only if confirmed";
  dialog->Release();
  ::CoUninitialize();
}

// Finds the shown dialog by its title and presses one of its buttons.
void answer_dialog(const std::wstring& title, int button, std::atomic<bool>& found) {
  for (int i = 0; i < 3000 && !found; ++i) {
    if (HWND window = ::FindWindowW(nullptr, title.c_str())) {
      found = true;
      ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
      return;
    }
    ::Sleep(10);  // the dialog is made on the other thread; nothing signals its window
  }
}

TEST(Win32SaveDialog, ShownItGivesTheChosenNameWithItsExtensionOrNoFileWhenCancelled) {
  auto dialog = make_system_save_dialog();
  {
    std::atomic<bool> found{false};
    std::thread user([&] { answer_dialog(L"Save Velmor export (cancel)", IDCANCEL, found); });
    const auto chosen = dialog->choose(export_options("Save Velmor export (cancel)"));
    user.join();
    if (!found) GTEST_SKIP() << "the system showed no dialog (no desktop to show it on)";
    EXPECT_FALSE(chosen);
  }
  std::atomic<bool> found{false};
  std::thread user([&] { answer_dialog(L"Save Velmor export (save)", IDOK, found); });
  const auto chosen = dialog->choose(export_options("Save Velmor export (save)"));
  user.join();
  ASSERT_TRUE(found);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->filename().native(), L"velmor-export-2026-12-17.json");
  EXPECT_TRUE(chosen->is_absolute());
}

}  // namespace
}  // namespace velmor::platform::desktop
