#pragma once
// What the main window's web view may navigate to. The page's main frame never leaves the page's
// origin: a link, a change of `location`, a form post, a new window or a dropped file that would
// take it elsewhere is refused, and a clicked https link is handed to the desktop's browser.

#include <string_view>

namespace velmor::app {

enum class NavigationVerdict {
  allow,            // stays in the web view
  refuse,           // dropped
  open_externally,  // dropped here, opened in the user's browser
};

// A navigation of the page (the page has no frames of its own, so this holds for every frame),
// or a request for a new window, to `target_uri`. Only a link the user clicked goes to the
// browser; a script's `location` change or `window.open` and a form post are refused.
NavigationVerdict main_frame_navigation(std::string_view target_uri,
                                        std::string_view trusted_origin, bool link_clicked);

}  // namespace velmor::app
