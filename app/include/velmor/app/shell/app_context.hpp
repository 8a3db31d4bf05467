#pragma once
// The program's build-time configuration, turned once at start into one immutable context that
// the desktop layer reads: identity, the main window, the page's policy and entry, and the
// default window icon. Nothing in it depends on the machine, the user or the arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/app_window.hpp"

namespace velmor::app {

struct MainWindowConfig {
  std::string label;
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // logical pixels
  bool decorated = false;
  bool dark_theme = true;
  platform::Rgb background;
  std::string entry_uri;  // the page's entry document
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  MainWindowConfig main_window;
  std::string content_security_policy;
  // The default window icon: the product's PNG, carried in the program.
  std::optional<std::vector<std::uint8_t>> default_window_icon;
};

// Builds the context; fails only when a test build is told to (the exit-101 path of start-up).
Result<AppContext> build_app_context();

}  // namespace velmor::app
