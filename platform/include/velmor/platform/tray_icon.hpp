#pragma once
// The icon in the system tray with its menu. Where the session has no tray host the icon is
// simply not seen; nothing fails.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::platform {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

// A built menu, handed to the icon that shows it.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
};

struct TrayIconOptions {
  std::string id;
  std::string tooltip;
  // RGBA-capable PNG bytes of the icon, or none for an icon without an image.
  std::optional<std::vector<std::uint8_t>> icon_png;
  // A private folder where the icon image may be written for the tray host to read.
  std::filesystem::path icon_folder;
  // Called on the main thread with the id of the clicked item.
  std::function<void(std::string_view item_id)> on_item;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows a short notice at the icon (a balloon), where the system has them; false when it was
  // not shown.
  virtual bool notify(const std::string& /*title*/, const std::string& /*text*/) { return false; }
};

}  // namespace velmor::platform
