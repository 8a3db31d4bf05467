#include "velmor/app/shell/desktop_app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "velmor/app/shell/application.hpp"
#include "velmor/app/shell/launch_arguments.hpp"
#include "velmor/app/shell/main_window_actions.hpp"
#include "velmor/app/shell/page_keeper.hpp"
#include "velmor/app/shell/placeholder_page.hpp"
#include "velmor/app/shell/shell_constants.hpp"
#include "velmor/app/shell/test_hooks.hpp"
#include "velmor/app/shell/window_state_keeper.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/platform/process_image.hpp"
#include "velmor/platform/single_instance.hpp"
#include "velmor/platform/sized_stack_thread.hpp"
#include "velmor/platform/user_config_dir.hpp"

namespace velmor::app {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

[[noreturn]] void fatal_run_error(const ClientError& error) {
  fatal("error while running Velmor: " + error.message());
}

std::string working_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

platform::WindowOptions main_window_options(const MainWindowConfig& config,
                                            const DesktopAppOptions& options,
                                            std::shared_ptr<platform::ScriptMessageHandler> channel,
                                            std::shared_ptr<PageCommandsRunning> commands) {
  platform::WindowOptions w;
  w.label = config.label;
  w.title = config.title;
  w.width = config.width;
  w.height = config.height;
  w.min_width = config.min_width;
  w.min_height = config.min_height;
  w.decorated = config.decorated;
  w.dark_theme = config.dark_theme;
  w.background = config.background;
  w.scheme = shell_constants::kPageScheme;
  w.scheme_handler = options.serve_page ? options.serve_page : serve_placeholder_page;
  w.message_handler_name = shell_constants::kPageMessageHandler;
  w.on_message = [channel, commands](std::string message, const platform::ScriptSender& sender,
                                     platform::ScriptReply reply) {
    if (!*channel) return reply(err(std::string("the page channel is not open")));
    (*channel)(std::move(message), sender, commands->track(std::move(reply)));
  };
  w.navigation_policy = options.navigation_policy;
  w.editing_context_menu_only = true;
  return w;
}

// The page's release delay: ten minutes hidden, or what the test hooks set.
PageKeeperTimes page_keeper_times() {
  PageKeeperTimes times;
  if (auto delay = test_page_release_delay()) {
    times.release_after = *delay;
    times.retry_release_after = std::min(times.retry_release_after, *delay);
  }
  return times;
}

// The program's context, built once on a thread of its own with a stack of kContextStackBytes.
AppContext context_on_its_thread() {
  std::optional<AppContext> context;
  std::string failure;
  const int e = platform::run_on_sized_stack_thread(kContextStackBytes, [&] {
    auto built = build_app_context();
    if (built) {
      context.emplace(std::move(*built));
    } else {
      failure = built.error().message();
    }
  });
  if (e != 0) {
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(e) +
          " (os error " + std::to_string(e) + ")");
  }
  if (!context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 failure.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*context);
}

// Without a window there is never a page to poll the bridge, so the program checks it itself,
// at once and then on the page's rhythm, as the page keeper does while no page exists.
class WindowlessBridgeChecks {
 public:
  WindowlessBridgeChecks(platform::Desktop& desktop, std::function<void()> check)
      : desktop_(desktop), check_(std::move(check)) {}

  void start() {
    check_();
    timer_ = desktop_.start_timer(PageKeeperTimes{}.bridge_check_every, [this] { start(); });
  }

 private:
  platform::Desktop& desktop_;
  std::function<void()> check_;
  std::shared_ptr<void> timer_;
};

}  // namespace

int run_desktop_app(int argc, char** argv, platform::Desktop& desktop,
                    const DesktopAppOptions& options) {
  std::vector<std::string> arguments = platform::process_arguments(argc, argv);

  // The launch-at-login entry (program_autostart) starts this executable with `--background`;
  // the page's two commands make it when they need it.
  auto executable = platform::running_executable_path();
  if (!executable) fatal_run_error(executable.error());

  // A program folder of another user could hand us their session or their keys: refused before
  // anything is read from it, with one line and no abort, as a foreign socket folder is.
  if (auto folder = check_program_folder(); !folder) {
    std::fprintf(stderr, "error while running Velmor: %s\n", folder.error().message().c_str());
    return 1;
  }

  const AppContext context = context_on_its_thread();

  // Building the application: the single instance first, so that a second start never opens
  // the display.
  auto claim = platform::claim_single_instance({context.identifier}, {arguments, working_dir()});
  if (!claim) {
    // A folder or socket this user cannot use (one another user made, say) is not a fault of
    // the program: one line, and no abort.
    std::fprintf(stderr, "error while running Velmor: %s\n", claim.error().message().c_str());
    return 1;
  }
  if (std::holds_alternative<platform::HandedToPrimary>(*claim)) return 0;
  if (const auto* unanswered = std::get_if<platform::PrimaryDidNotAnswer>(&*claim)) {
    // Another instance runs but did not take this start: nothing to build, nothing to abort.
    std::fprintf(stderr, "Velmorix is already running but did not answer: %s\n",
                 unanswered->reason.c_str());
    return 1;
  }
  std::optional<platform::PrimaryInstance> instance(
      std::move(std::get<platform::PrimaryInstance>(*claim)));

  if (auto opened = desktop.open_display(); !opened) fatal_run_error(opened.error());
  // A desktop without windows (the Windows build, which has no web view) runs what the setup
  // hook starts and the tray; a start that asked for the window is told it has none.
  const bool windowed = desktop.has_windows();
  if (!windowed && !started_in_background(arguments)) {
    std::fprintf(stderr, "%s\n", std::string(shell_constants::kNoWindowNotice).c_str());
    std::fflush(stderr);
  }
  auto page_channel = std::make_shared<platform::ScriptMessageHandler>();
  auto page_commands = std::make_shared<PageCommandsRunning>();
  std::unique_ptr<platform::AppWindow> created;
  if (windowed) {
    auto made = desktop.create_window(
        main_window_options(context.main_window, options, page_channel, page_commands));
    if (!made) fatal_run_error(made.error());
    created = std::move(*made);
  }

  // Declared before the application, so that it outlives the window it follows.
  std::optional<WindowStateKeeper> window_state;
  Application app(desktop, context, std::move(arguments), std::move(*executable));
  std::shared_ptr<PageKeeper> page_keeper;
  if (created) {
    platform::AppWindow& window = *created;
    app.add_window(std::move(created));
    // The page comes with the window's first show, not before.
    page_keeper = std::make_shared<PageKeeper>(desktop, window, context.main_window.entry_uri,
                                               page_commands, page_keeper_times());
    app.state().manage(page_keeper);

    if (auto config = platform::user_config_dir()) {
      window_state.emplace(desktop,
                           *config / context.identifier / shell_constants::kWindowStateFileName);
      window_state->restore_and_track(window);
      app.add_exit_step([&window_state] { window_state->save_now(); });
    }
  }

  // Later starts are read off the main thread; each one's request comes back to it here.
  auto launches = instance->receive_launches([&desktop, &app](platform::LaunchRequest launch) {
    desktop.post([&app, launch = std::move(launch)] {
      focus_main_window(app, launch.arguments, launch.working_dir);
    });
  });
  if (!launches) fatal_run_error(launches.error());
  // The endpoint closes before the process ends or replaces itself.
  app.add_exit_step([&instance] { instance.reset(); });

  if (windowed && options.open_page_channel) *page_channel = options.open_page_channel(app);
  start_test_control(app);

  WindowlessBridgeChecks windowless_checks(desktop, [&app, &options] {
    if (options.setup.check_bridge) options.setup.check_bridge(app);
  });
  desktop.post([&app, &options, page_keeper, &windowless_checks] {
    if (auto set_up = run_setup(app, options.setup); !set_up) {
      fatal("error while running Velmor: the setup hook failed: " + set_up.error().message());
    }
    if (!page_keeper) {
      // Asked for the window it does not have, the program says so at its tray icon too: a
      // desktop program's standard error is seen by nobody.
      if (app.tray() != nullptr && !started_in_background(app.arguments())) {
        app.tray()->notify(std::string(shell_constants::kNoWindowTitle),
                           std::string(shell_constants::kNoWindowNotice));
      }
      return windowless_checks.start();
    }
    page_keeper->start_bridge_checks([&app, &options] {
      if (options.setup.check_bridge) options.setup.check_bridge(app);
    });
  });

  const int code = desktop.run();
  app.run_exit_steps();
  return code;
}

}  // namespace velmor::app
