// The notification-area icon. Its hidden window gets the icon's messages (version 4: a right
// click or the keyboard's context-menu key arrives as WM_CONTEXTMENU, a left click as
// WM_LBUTTONUP; both open the menu, the framework default of the other system) and the menu's
// WM_COMMAND. The window comes to the foreground before the menu opens and a null message
// follows it, as TrackPopupMenu's documentation asks, so that the menu closes when the user
// clicks elsewhere. Where the notification area cannot take the icon (no shell running), the
// icon is refused and the program goes on without it.

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <string>
#include <vector>

#include "win32_text.hpp"
#include "win32_tray.hpp"

namespace velmor::platform::desktop {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;

class Win32TrayMenu final : public TrayMenu {
 public:
  Win32TrayMenu(HMENU menu, std::vector<std::string> ids) : menu_(menu), ids_(std::move(ids)) {}
  ~Win32TrayMenu() override { ::DestroyMenu(menu_); }
  Win32TrayMenu(const Win32TrayMenu&) = delete;
  Win32TrayMenu& operator=(const Win32TrayMenu&) = delete;

  HMENU handle() const { return menu_; }
  // The item of a command id, or null.
  const std::string* item(UINT command) const {
    return command >= 1 && command <= ids_.size() ? &ids_[command - 1] : nullptr;
  }

 private:
  HMENU menu_;
  std::vector<std::string> ids_;
};

// The icon's image from PNG bytes (icons may hold PNG since Windows Vista); none when the bytes
// are no image the system decodes.
HICON icon_from_png(const std::vector<std::uint8_t>& png) {
  if (png.empty()) return nullptr;
  return ::CreateIconFromResourceEx(const_cast<PBYTE>(png.data()), static_cast<DWORD>(png.size()),
                                    TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
}

// Copies UTF-8 text into a fixed field of the icon's data, cut to fit with its terminator.
template <std::size_t N>
void copy_text(wchar_t (&field)[N], const std::string& text) {
  const std::wstring wide = win32::widen(text).value_or(std::wstring());
  const std::size_t n = std::min(wide.size(), N - 1);
  wide.copy(field, n);
  field[n] = L'\0';
}

class Win32TrayIcon final : public TrayIcon {
 public:
  static Result<std::unique_ptr<TrayIcon>> create(TrayIconOptions options,
                                                  std::unique_ptr<Win32TrayMenu> menu) {
    if (!register_class()) {
      return err(ClientError::io("register the tray window", win32::last_error_code()));
    }
    std::unique_ptr<Win32TrayIcon> icon(new Win32TrayIcon(std::move(options), std::move(menu)));
    const std::wstring title = win32::widen(icon->options_.id).value_or(L"tray");
    icon->window_ = ::CreateWindowExW(0, kTrayWindowClass, title.c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                                      nullptr, nullptr, ::GetModuleHandleW(nullptr), icon.get());
    if (icon->window_ == nullptr) {
      return err(ClientError::io("create the tray window", win32::last_error_code()));
    }
    if (!icon->add()) {
      return err(ClientError::io("add the notification-area icon", win32::last_error_code()));
    }
    return std::unique_ptr<TrayIcon>(std::move(icon));
  }

  ~Win32TrayIcon() override {
    if (added_) ::Shell_NotifyIconW(NIM_DELETE, &data_);
    if (window_ != nullptr) ::DestroyWindow(window_);
    if (image_ != nullptr) ::DestroyIcon(image_);
  }
  Win32TrayIcon(const Win32TrayIcon&) = delete;
  Win32TrayIcon& operator=(const Win32TrayIcon&) = delete;

  bool notify(const std::string& title, const std::string& text) override {
    NOTIFYICONDATAW balloon = data_;
    balloon.uFlags = NIF_INFO;
    copy_text(balloon.szInfoTitle, title);
    copy_text(balloon.szInfo, text);
    balloon.dwInfoFlags = NIIF_INFO;
    return ::Shell_NotifyIconW(NIM_MODIFY, &balloon) != FALSE;
  }

 private:
  Win32TrayIcon(TrayIconOptions options, std::unique_ptr<Win32TrayMenu> menu)
      : options_(std::move(options)), menu_(std::move(menu)) {}

  static bool register_class() {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &Win32TrayIcon::procedure;
    c.hInstance = ::GetModuleHandleW(nullptr);
    c.lpszClassName = kTrayWindowClass;
    return ::RegisterClassExW(&c) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }

  bool add() {
    data_.cbSize = sizeof data_;
    data_.hWnd = window_;
    data_.uID = 1;
    data_.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP;
    data_.uCallbackMessage = kIconMessage;
    copy_text(data_.szTip, options_.tooltip);
    if (options_.icon_png) image_ = icon_from_png(*options_.icon_png);
    if (image_ != nullptr) {
      data_.uFlags |= NIF_ICON;
      data_.hIcon = image_;
    }
    if (!::Shell_NotifyIconW(NIM_ADD, &data_)) return false;
    added_ = true;
    data_.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &data_);
    return true;
  }

  void open_menu() {
    POINT at{};
    ::GetCursorPos(&at);
    ::SetForegroundWindow(window_);
    ::TrackPopupMenu(menu_->handle(), TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
    ::PostMessageW(window_, WM_NULL, 0, 0);
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
      auto* created = reinterpret_cast<CREATESTRUCTW*>(l);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(created->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32TrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, message, w, l);
    if (message == kIconMessage) {
      const UINT event = LOWORD(l);
      if (event == WM_CONTEXTMENU || event == WM_LBUTTONUP || event == WM_RBUTTONUP) {
        self->open_menu();
      }
      return 0;
    }
    if (message == WM_COMMAND && HIWORD(w) == 0) {
      if (const std::string* item = self->menu_->item(LOWORD(w)); item && self->options_.on_item) {
        // A copy: the handler may end the program, and the icon with it.
        const std::string id = *item;
        self->options_.on_item(id);
      }
      return 0;
    }
    return ::DefWindowProcW(window, message, w, l);
  }

  TrayIconOptions options_;
  std::unique_ptr<Win32TrayMenu> menu_;
  HWND window_ = nullptr;
  HICON image_ = nullptr;
  NOTIFYICONDATAW data_{};
  bool added_ = false;
};

}  // namespace

Result<std::unique_ptr<TrayMenu>> make_win32_tray_menu(std::vector<TrayMenuItem> items) {
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr)
    return err(ClientError::io("create the tray menu", win32::last_error_code()));
  std::vector<std::string> ids;
  for (const auto& item : items) {
    const auto text = win32::widen(item.text);
    if (!text || !::AppendMenuW(menu, MF_STRING, ids.size() + 1, text->c_str())) {
      ::DestroyMenu(menu);
      return err(ClientError("create the tray menu item " + item.id));
    }
    ids.push_back(item.id);
  }
  return std::unique_ptr<TrayMenu>(std::make_unique<Win32TrayMenu>(menu, std::move(ids)));
}

Result<std::unique_ptr<TrayIcon>> make_win32_tray_icon(TrayIconOptions options,
                                                       std::unique_ptr<TrayMenu> menu) {
  auto* ours = dynamic_cast<Win32TrayMenu*>(menu.get());
  if (ours == nullptr) return err(ClientError("the tray menu is not a Win32 menu"));
  (void)menu.release();
  return Win32TrayIcon::create(std::move(options), std::unique_ptr<Win32TrayMenu>(ours));
}

HMENU win32_tray_menu_handle(const TrayMenu& menu) {
  const auto* ours = dynamic_cast<const Win32TrayMenu*>(&menu);
  return ours != nullptr ? ours->handle() : nullptr;
}

}  // namespace velmor::platform::desktop
