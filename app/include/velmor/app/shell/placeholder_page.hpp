#pragma once
// The document the main window shows while the program carries no page of its own: the
// product's name on the window's background, served under the page's scheme with its policy.

#include <string_view>

#include "velmor/platform/app_window.hpp"

namespace velmor::app {

platform::SchemeResponse serve_placeholder_page(std::string_view uri);

}  // namespace velmor::app
