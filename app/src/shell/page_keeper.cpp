/*
 * Frees the page of a hidden window after a delay and loads it again when the window is shown. A
 * release waits while commands are running or a dialog is open, and is then retried. While there
 * is no page, a repeating timer runs the bridge check in its place. Window events, timers and the
 * script answer drive these steps through shared members, so each step tests the current state
 * again before it acts.
 */
#include "velmor/app/shell/page_keeper.hpp"

#include <utility>

#include "velmor/app/shell/shell_constants.hpp"

namespace velmor::app {
namespace {

// Counts one command as running for as long as its reply is pending.
class RunningCommand {
 public:
  explicit RunningCommand(std::shared_ptr<int> running) : running_(std::move(running)) {
    ++*running_;
  }
  // Covers a reply that is dropped without being called, which would otherwise hold up releases
  // for good.
  ~RunningCommand() { finish(); }
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  // Clearing the pointer makes a second call harmless: the answer and the later destructor
  // together take off one, not two.
  void finish() {
    if (running_ == nullptr) return;
    --*running_;
    running_.reset();
  }

 private:
  std::shared_ptr<int> running_;
};

// Whether the page shows one of its dialogs; a page that cannot answer shows none.
std::string open_dialog_probe() {
  // The selector goes into the script without added quotes, so the constant must already be a
  // quoted literal.
  return "return document.querySelector(" + std::string(shell_constants::kPageDialogSelectorJson) +
         ") !== null;";
}

}  // namespace

// Copies of the returned reply share one counted command. The count goes down before the wrapped
// reply runs, so code in that reply no longer sees its own command as running.
platform::ScriptReply PageCommandsRunning::track(platform::ScriptReply reply) {
  auto command = std::make_shared<RunningCommand>(running_);
  return [reply = std::move(reply), command](platform::ScriptAnswer answer) {
    command->finish();
    reply(std::move(answer));
  };
}

PageKeeper::PageKeeper(platform::Desktop& desktop, platform::AppWindow& window,
                       std::string entry_uri, std::shared_ptr<const PageCommandsRunning> commands,
                       PageKeeperTimes times)
    : desktop_(desktop),
      window_(window),
      entry_uri_(std::move(entry_uri)),
      commands_(std::move(commands)),
      times_(times) {
  // The handler holds its own copy of the flag, because the window may still call it after this
  // object is gone.
  window_.add_event_handler([this, alive = alive_](platform::WindowEvent event) {
    if (*alive) on_window_event(event);
    return false;
  });
}

PageKeeper::~PageKeeper() {
  *alive_ = false;
}

// With a page present this only stores the callback; the checks then begin when the page is
// released.
void PageKeeper::start_bridge_checks(std::function<void()> check_bridge) {
  check_bridge_ = std::move(check_bridge);
  counts_.started = true;
  if (!window_.has_page()) bridge_check();
}

PageKeeperCounts PageKeeper::counts() const {
  PageKeeperCounts counts = counts_;
  // Asked of the window at the time of the call, since the stored counts do not track it.
  counts.page = window_.has_page();
  return counts;
}

void PageKeeper::on_window_event(platform::WindowEvent event) {
  switch (event) {
    case platform::WindowEvent::shown:
      shown_ = true;
      // A pending release is dropped because the window is in use again.
      release_timer_.reset();
      if (!window_.has_page()) {
        // The page polls the bridge itself from its start.
        bridge_timer_.reset();
        window_.load_uri(entry_uri_);
      }
      break;
    case platform::WindowEvent::hidden:
      shown_ = false;
      schedule_release(times_.release_after);
      break;
    case platform::WindowEvent::close_requested:
    case platform::WindowEvent::geometry_changed:
      break;
  }
}

void PageKeeper::schedule_release(std::chrono::milliseconds after) {
  // A new timer replaces an earlier one, so at most one release is scheduled.
  release_timer_ = desktop_.start_timer(after, [this] { release_when_idle(); });
}

void PageKeeper::release_when_idle() {
  // Cleared first, so that a timer found when the script answers can only be one set in the
  // meantime.
  release_timer_.reset();
  if (!window_.has_page() || shown_) return;
  auto held_up = [this] {
    ++counts_.releases_held_up;
    schedule_release(times_.retry_release_after);
  };
  if (commands_ != nullptr && commands_->count() > 0) return held_up();
  // The answer comes later through a callback, so the window state and the running commands are
  // tested a second time there.
  window_.run_script(open_dialog_probe(),
                     [this, alive = alive_, held_up](Result<std::string> dialog_open) {
                       if (!*alive) return;
                       // A show or a new hide while the page was asked has decided anew.
                       if (release_timer_ != nullptr || !window_.has_page() || shown_) return;
                       if ((dialog_open && *dialog_open == "true") ||
                           (commands_ != nullptr && commands_->count() > 0)) {
                         return held_up();
                       }
                       window_.release_page();
                       ++counts_.releases;
                       if (check_bridge_) bridge_check();
                     });
}

// Each run sets the timer for the next one, and the chain ends by itself once a page exists.
void PageKeeper::bridge_check() {
  bridge_timer_.reset();
  if (window_.has_page() || !check_bridge_) return;
  ++counts_.bridge_checks;
  check_bridge_();
  bridge_timer_ = desktop_.start_timer(times_.bridge_check_every, [this] { bridge_check(); });
}

}  // namespace velmor::app
