// The Windows desktop: its loop runs what other threads post, in order, on its own thread; a
// timer fires once after its delay unless its handle was dropped; `quit` ends `run` with its
// code. The tray: the menu holds the items in order, its commands reach the handler by item id,
// the icon takes a notice, and the desktop makes no window.

#include <windows.h>
// After <windows.h>:
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "velmor/platform/desktop/system_desktop.hpp"
#include "win32_tray.hpp"

namespace velmor::platform::desktop {
namespace {

using namespace std::chrono_literals;

TEST(Win32Desktop, PostsFromOtherThreadsRunInOrderOnTheLoopAndQuitGivesTheCode) {
  auto desktop = make_system_desktop();
  EXPECT_FALSE(desktop->has_windows());
  EXPECT_FALSE(desktop->quit(3)) << "no loop runs yet";
  // Posted before the display opens: kept until the loop runs.
  std::vector<int> order;
  desktop->post([&] { order.push_back(0); });
  ASSERT_TRUE(desktop->open_display());
  const DWORD loop_thread = ::GetCurrentThreadId();
  std::atomic<bool> on_loop{true};
  std::thread other([&] {
    for (int i = 1; i <= 50; ++i) {
      desktop->post([&, i] {
        on_loop = on_loop && ::GetCurrentThreadId() == loop_thread;
        order.push_back(i);
        if (i == 50) {
          EXPECT_TRUE(desktop->quit(7));
        }
      });
    }
  });
  EXPECT_EQ(desktop->run(), 7);
  other.join();
  EXPECT_TRUE(on_loop);
  ASSERT_EQ(order.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(desktop->create_window({}).ok()) << "this desktop makes no window";
}

TEST(Win32Desktop, ATimerFiresOnceAfterItsDelayAndADroppedOneNever) {
  auto desktop = make_system_desktop();
  ASSERT_TRUE(desktop->open_display());
  int dropped_fired = 0;
  int fired = 0;
  auto dropped = desktop->start_timer(30ms, [&] { ++dropped_fired; });
  ASSERT_TRUE(dropped);
  dropped.reset();
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  std::shared_ptr<void> kept;
  kept = desktop->start_timer(60ms, [&] {
    ++fired;
    waited = std::chrono::steady_clock::now() - started;
    // A second timer after the first, to see that the first does not come back.
    kept = desktop->start_timer(60ms, [&] { desktop->quit(0); });
  });
  EXPECT_EQ(desktop->run(), 0);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped_fired, 0);
  EXPECT_GE(waited, 50ms);
}

// The tray's own window, found as another process finds it: by class and by the tray's id.
HWND tray_window(const char* id) {
  return ::FindWindowW(kTrayWindowClass, std::wstring(id, id + std::strlen(id)).c_str());
}

TEST(Win32Tray, TheMenuHoldsTheItemsAndItsCommandsReachTheHandlerByItemId) {
  auto desktop = make_system_desktop();
  ASSERT_TRUE(desktop->open_display());
  auto menu = desktop->create_tray_menu({{"show", "Open Velmorix"}, {"quit", "Quit Velmorix"}});
  ASSERT_TRUE(menu) << menu.error().message();
  const HMENU handle = win32_tray_menu_handle(**menu);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(::GetMenuItemCount(handle), 2);
  wchar_t text[64];
  for (const auto& [position, expected] :
       {std::pair{0u, L"Open Velmorix"}, {1u, L"Quit Velmorix"}}) {
    ASSERT_GT(::GetMenuStringW(handle, position, text, 64, MF_BYPOSITION), 0);
    EXPECT_STREQ(text, expected);
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STATE | MIIM_FTYPE | MIIM_ID;
    ASSERT_TRUE(::GetMenuItemInfoW(handle, position, TRUE, &info));
    EXPECT_EQ(info.wID, position + 1);
    EXPECT_EQ(info.fState & (MFS_DISABLED | MFS_GRAYED), 0u) << "enabled";
    EXPECT_EQ(info.fType & MFT_SEPARATOR, 0u);
  }

  std::vector<std::string> clicked;
  TrayIconOptions options;
  options.id = "velmor-background-test";
  options.tooltip = "Velmorix \u2014 memory continuity";
  options.on_item = [&](std::string_view item) {
    clicked.emplace_back(item);
    if (item == "quit") desktop->quit(0);
  };
  auto icon = desktop->create_tray_icon(std::move(options), std::move(*menu));
  ASSERT_TRUE(icon) << icon.error().message();
  EXPECT_TRUE((*icon)->notify("Velmorix runs in the background", "a notice"));
  const HWND window = tray_window("velmor-background-test");
  ASSERT_NE(window, nullptr);
  ::PostMessageW(window, WM_COMMAND, 1, 0);
  ::PostMessageW(window, WM_COMMAND, 9, 0);  // no such item: ignored
  ::PostMessageW(window, WM_COMMAND, 2, 0);
  EXPECT_EQ(desktop->run(), 0);
  EXPECT_EQ(clicked, (std::vector<std::string>{"show", "quit"}));
  icon->reset();
  EXPECT_EQ(tray_window("velmor-background-test"), nullptr) << "the icon's window goes with it";
}

}  // namespace
}  // namespace velmor::platform::desktop
