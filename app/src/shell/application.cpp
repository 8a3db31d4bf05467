/*
 * Holds the running program's windows, arguments and exit steps, and ends or replaces the process.
 * The exit steps run at most once, whether they are reached through exit, restart or a direct
 * call.
 */
#include "velmor/app/shell/application.hpp"

#include <cstdio>
#include <cstdlib>

#include "velmor/platform/process_image.hpp"

namespace velmor::app {

// install_root_ reads the member because the parameter has been moved from, so executable_ must be
// declared before it.
Application::Application(platform::Desktop& desktop, const AppContext& context,
                         std::vector<std::string> arguments, std::filesystem::path executable)
    : desktop_(desktop),
      context_(context),
      arguments_(std::move(arguments)),
      executable_(std::move(executable)),
      install_root_(executable_.parent_path()) {}

Application::~Application() = default;

platform::AppWindow* Application::window(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

void Application::add_window(std::unique_ptr<platform::AppWindow> window) {
  windows_.push_back(std::move(window));
}

void Application::run_exit_steps() {
  if (exit_steps_ran_) return;
  // Set before the loop, so a step that calls back in here does not start the steps again. The
  // last step added runs first.
  exit_steps_ran_ = true;
  for (auto it = exit_steps_.rbegin(); it != exit_steps_.rend(); ++it) (*it)();
}

void Application::exit(int code) {
  // When the desktop accepts the quit, the steps are left to run after its loop has ended.
  if (desktop_.quit(code)) return;
  run_exit_steps();
  std::fflush(nullptr);
  // Other threads (the run time's) still run: end without static destructors under them.
  std::_Exit(code);
}

void Application::restart() {
  run_exit_steps();
  std::fflush(nullptr);
  // Returns only on failure, and by then the exit steps have run, so the program ends instead of
  // going on.
  const ClientError failed = platform::replace_process_image(executable_, arguments_);
  std::fprintf(stderr, "restart failed: %s\n", failed.message().c_str());
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace velmor::app
