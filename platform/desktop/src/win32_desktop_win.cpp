// The desktop on Windows: the thread's message loop, a hidden window for what other threads post
// and for the timers, and the tray. It makes no window of the program's own: the page needs a
// web view, and this build has none (WebView2 cannot be had for it).

#include <windows.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "velmor/platform/desktop/system_desktop.hpp"
#include "win32_text.hpp"
#include "win32_tray.hpp"

namespace velmor::platform::desktop {
namespace {

constexpr wchar_t kLoopWindowClass[] = L"VelmorixLoopWindow";
constexpr UINT kPostedMessage = WM_APP + 2;

class Win32Desktop final : public Desktop {
 public:
  ~Win32Desktop() override {
    if (window_ != nullptr) ::DestroyWindow(window_);
  }

  Status<> open_display() override {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &Win32Desktop::procedure;
    c.hInstance = ::GetModuleHandleW(nullptr);
    c.lpszClassName = kLoopWindowClass;
    if (::RegisterClassExW(&c) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return err(ClientError::io("register the loop window", win32::last_error_code()));
    }
    // A message-only window: it is never shown and no broadcast reaches it.
    HWND window = ::CreateWindowExW(0, kLoopWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), this);
    if (window == nullptr) {
      return err(ClientError::io("create the loop window", win32::last_error_code()));
    }
    std::lock_guard lock(mutex_);
    window_ = window;
    // What was posted before the window existed runs now.
    if (!posted_.empty()) ::PostMessageW(window_, kPostedMessage, 0, 0);
    return {};
  }

  bool has_windows() const override { return false; }

  Result<std::unique_ptr<AppWindow>> create_window(WindowOptions) override {
    return err(ClientError("this build has no web view, so it makes no window"));
  }

  Result<std::unique_ptr<TrayMenu>> create_tray_menu(std::vector<TrayMenuItem> items) override {
    return make_win32_tray_menu(std::move(items));
  }

  Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options,
                                                     std::unique_ptr<TrayMenu> menu) override {
    return make_win32_tray_icon(std::move(options), std::move(menu));
  }

  int run() override {
    running_ = true;
    MSG message{};
    int code = 0;
    for (;;) {
      const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
      if (got == 0) {
        code = static_cast<int>(message.wParam);
        break;
      }
      if (got < 0) break;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    running_ = false;
    return code;
  }

  bool quit(int code) override {
    if (!running_) return false;
    ::PostQuitMessage(code);
    return true;
  }

  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    const bool first = posted_.empty();
    posted_.push_back(std::move(fn));
    if (first && window_ != nullptr) ::PostMessageW(window_, kPostedMessage, 0, 0);
  }

  std::shared_ptr<void> start_timer(std::chrono::milliseconds delay,
                                    std::function<void()> fn) override {
    const UINT_PTR id = ++last_timer_;
    timers_[id] = std::move(fn);
    const auto ms = std::max<std::int64_t>(delay.count(), USER_TIMER_MINIMUM);
    ::SetTimer(window_, id, static_cast<UINT>(std::min<std::int64_t>(ms, USER_TIMER_MAXIMUM)),
               nullptr);
    // Dropping the handle (on the main thread) cancels the timer if it has not fired.
    return std::shared_ptr<void>(reinterpret_cast<void*>(id), [this, id](void*) {
      if (timers_.erase(id) != 0) ::KillTimer(window_, id);
    });
  }

  std::shared_ptr<void> watch_readable(int, std::function<void()>) override {
    // Nothing of the program watches a descriptor on Windows.
    return nullptr;
  }

 private:
  void run_posted() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex_);
      now.swap(posted_);
    }
    for (auto& fn : now) fn();
  }

  void fire(UINT_PTR id) {
    ::KillTimer(window_, id);
    const auto it = timers_.find(id);
    if (it == timers_.end()) return;
    auto fn = std::move(it->second);
    timers_.erase(it);
    fn();
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
      auto* created = reinterpret_cast<CREATESTRUCTW*>(l);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(created->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Desktop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == kPostedMessage) {
      self->run_posted();
      return 0;
    }
    if (self != nullptr && message == WM_TIMER) {
      self->fire(w);
      return 0;
    }
    return ::DefWindowProcW(window, message, w, l);
  }

  std::mutex mutex_;  // guards `posted_` and `window_` for `post`
  std::deque<std::function<void()>> posted_;
  HWND window_ = nullptr;
  bool running_ = false;
  UINT_PTR last_timer_ = 0;
  std::map<UINT_PTR, std::function<void()>> timers_;
};

}  // namespace

std::unique_ptr<Desktop> make_system_desktop() {
  return std::make_unique<Win32Desktop>();
}

}  // namespace velmor::platform::desktop
