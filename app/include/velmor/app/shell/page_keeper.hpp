#pragma once
// The main window's page, held only while it is wanted. The window is created without a web
// view; the keeper loads the page when the window is shown and none is there, and drops the web
// view, with the engine's processes, once the window has stayed hidden for `release_after` with
// no dialog of the page open and no command of the page running (a download or an install of an
// update is one). The page keeps nothing between runs, so the next show starts it afresh.
//
// While no page exists the keeper also does what the page's bridge-status poll does, on its
// rhythm: the check starts the switchboard's listener when it is not running and activates the
// bridge for a stored sign-in, so assistants are served while the window is closed.
//
// Everything here runs on the main thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "velmor/platform/app_window.hpp"
#include "velmor/platform/desktop.hpp"

namespace velmor::app {

struct PageKeeperTimes {
  std::chrono::milliseconds release_after = std::chrono::minutes(10);
  // How soon a release that something of the page held up is tried again.
  std::chrono::milliseconds retry_release_after = std::chrono::minutes(1);
  std::chrono::milliseconds bridge_check_every = std::chrono::seconds(15);
};

// The page's commands that have not been answered yet.
class PageCommandsRunning {
 public:
  // `reply` counted until it is called or dropped unanswered.
  platform::ScriptReply track(platform::ScriptReply reply);
  int count() const { return *running_; }

 private:
  std::shared_ptr<int> running_ = std::make_shared<int>(0);
};

// What the keeper has done, for the test hooks.
struct PageKeeperCounts {
  bool started = false;  // the bridge checks are on (the setup hook has run)
  bool page = false;
  int releases = 0;
  int releases_held_up = 0;
  int bridge_checks = 0;
};

class PageKeeper {
 public:
  // Follows `window`'s shown and hidden events from now on; both must outlive the keeper.
  PageKeeper(platform::Desktop& desktop, platform::AppWindow& window, std::string entry_uri,
             std::shared_ptr<const PageCommandsRunning> commands, PageKeeperTimes times = {});
  ~PageKeeper();
  PageKeeper(const PageKeeper&) = delete;
  PageKeeper& operator=(const PageKeeper&) = delete;

  // Runs `check_bridge` now and on every `bridge_check_every` for as long as no page exists,
  // and again from each release on.
  void start_bridge_checks(std::function<void()> check_bridge);

  PageKeeperCounts counts() const;

 private:
  void on_window_event(platform::WindowEvent event);
  void release_when_idle();
  void schedule_release(std::chrono::milliseconds after);
  void bridge_check();

  platform::Desktop& desktop_;
  platform::AppWindow& window_;
  std::string entry_uri_;
  std::shared_ptr<const PageCommandsRunning> commands_;
  PageKeeperTimes times_;
  std::function<void()> check_bridge_;
  bool shown_ = false;
  std::shared_ptr<void> release_timer_;
  std::shared_ptr<void> bridge_timer_;
  // Tells a dialog probe that answers after the keeper is gone not to touch it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  PageKeeperCounts counts_;
};

}  // namespace velmor::app
