/*
 * Gathers the fixed facts of the program into one AppContext: names, version, main window
 * settings, content policy and icon. The only error returned here comes from the test hook, which
 * is asked before anything is filled in.
 */
#include "velmor/app/shell/app_context.hpp"

#include "velmor/app/shell/page_origin.hpp"
#include "velmor/app/shell/product_logo.hpp"
#include "velmor/app/shell/shell_constants.hpp"
#include "velmor/app/shell/test_hooks.hpp"
#include "velmor/core/build_info.hpp"

namespace velmor::app {

Result<AppContext> build_app_context() {
  if (test_context_build_fails()) {
    return err(ClientError("the application context was told to fail (VELMOR_TEST_FAIL_CONTEXT)"));
  }
  AppContext context;
  context.product_name = shell_constants::kProductName;
  context.version = std::string(installed_version());
  context.identifier = shell_constants::kAppIdentifier;
  context.package_name = shell_constants::kPackageName;

  MainWindowConfig& window = context.main_window;
  window.label = shell_constants::kMainWindowLabel;
  window.title = shell_constants::kProductName;
  window.width = 1100;
  window.height = 780;
  // The opening size of 1100 by 780 has to stay at or above this minimum of 780 by 560.
  window.min_width = 780;
  window.min_height = 560;
  window.decorated = false;
  window.dark_theme = true;
  window.background = {0x0B, 0x0D, 0x10};
  window.entry_uri = page_start_uri();

  context.content_security_policy = shell_constants::kContentSecurityPolicy;
  // On Linux the default window icon is the product's own PNG, carried in the program.
  const auto logo = product_logo_png();
  // Copies the bytes, so the context does not depend on the logo's storage.
  context.default_window_icon.emplace(logo.begin(), logo.end());
  return context;
}

}  // namespace velmor::app
