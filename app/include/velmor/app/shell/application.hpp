#pragma once
// The running program as its handlers see it: the desktop, the context, the arguments, the
// managed state, the run time and the main window. Everything here
// is used on the main thread, except `state()` and `runtime()`, which any thread may use.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/app/commands/state_registry.hpp"
#include "velmor/app/shell/app_context.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/platform/desktop.hpp"

namespace velmor::app {

class Application {
 public:
  Application(platform::Desktop& desktop, const AppContext& context,
              std::vector<std::string> arguments, std::filesystem::path executable);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  platform::Desktop& desktop() { return desktop_; }
  const AppContext& context() const { return context_; }
  // argv of this process, the program path included.
  const std::vector<std::string>& arguments() const { return arguments_; }
  // The folder of the running executable, read once at start: the install tree of updates.
  const std::filesystem::path& install_root() const { return install_root_; }
  StateRegistry& state() { return state_; }
  Runtime& runtime() { return runtime_; }

  // The window with this label, or null.
  platform::AppWindow* window(std::string_view label);
  void add_window(std::unique_ptr<platform::AppWindow> window);
  void set_tray(std::unique_ptr<platform::TrayIcon> tray) { tray_ = std::move(tray); }
  bool has_tray() const { return tray_ != nullptr; }
  // The tray icon, or null.
  platform::TrayIcon* tray() { return tray_.get(); }

  // Run once before the process ends or restarts, last added first.
  void add_exit_step(std::function<void()> step) { exit_steps_.push_back(std::move(step)); }
  void run_exit_steps();

  // Asks the event loop to end with `code`. Where no loop takes the request, the exit steps run
  // and the process ends with `code` at once.
  void exit(int code);
  // Runs the exit steps and replaces the process with the installed executable, started with
  // the same arguments. A failed exec ends the process with 0.
  [[noreturn]] void restart();

 private:
  platform::Desktop& desktop_;
  const AppContext& context_;
  std::vector<std::string> arguments_;
  std::filesystem::path executable_;
  std::filesystem::path install_root_;
  StateRegistry state_;
  Runtime runtime_;
  std::vector<std::unique_ptr<platform::AppWindow>> windows_;
  std::unique_ptr<platform::TrayIcon> tray_;
  std::vector<std::function<void()>> exit_steps_;
  bool exit_steps_ran_ = false;
};

}  // namespace velmor::app
