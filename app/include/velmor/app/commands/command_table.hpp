#pragma once
// The page's commands and their wrappers. The shell's dispatcher only matches a call's name
// (`find_command`) and hands the call to the entry; everything else about a command lives in
// its entry: how it runs, the arguments it reads, the managed state it takes and its body.
//
// Adding commands: each area defines its entries in one file, `<area>_command_entries.cpp`,
// as a function declared below (`bridge_command_entries` is the pattern), and the shell's
// `program_command_table.cpp` appends that function's entries to the table (the shell is the
// one area that sees every other). A wrapper:
//   1. reads its arguments with `call.arguments()` (an argument error ends the call at once);
//   2. takes the managed state it needs from `call.context()`;
//   3. runs its body: `co_await run_on_blocking_pool(fn)` for a pool command, `co_await` the
//      body itself for a run-time command, a plain call for a main-thread command;
//   4. answers with one of the `answer_*` helpers or the body's error text.
// A wrapper whose task ends abnormally (an exception, a cancelled blocking step) answers the
// text of that failure; `run_command` sees to it.

#include <asio/awaitable.hpp>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/app/commands/command_arguments.hpp"
#include "velmor/app/commands/event_sink.hpp"
#include "velmor/app/commands/export_save_dialog.hpp"
#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/async/runtime.hpp"

namespace velmor::app {

class BridgeManager;
class StateRegistry;
struct SecureUpdaterState;

enum class CommandRuns {
  pool,      // a task of the run time whose body runs on the blocking pool
  run_time,  // the body runs as a task of the run time
  main,      // answered at once on the main thread, inside the dispatcher's call
};

// A successful call's answer: one JSON value, already written (records keep their own key
// order).
class CommandJson {
 public:
  explicit CommandJson(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The JSON answer, or the one error text the page receives (a failure's displayed text).
using CommandAnswer = Result<CommandJson, std::string>;

CommandAnswer answer_null();
CommandAnswer answer_bool(bool value);
CommandAnswer answer_text(std::string_view text);
CommandAnswer answer_json(const nlohmann::ordered_json& value);
// A status refresh's outcome: the record as `serialize_client_status` writes it, or the text.
CommandAnswer answer_client_status(Result<ClientStatus> status);

// What the framework supplies to wrappers besides the page's arguments. Areas that bring new
// managed state add a member here.
struct CommandContext {
  CommandContext() {}
  std::shared_ptr<BridgeManager> bridge;                                  // key `bridge`
  std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();  // page events
  // The built-in service address and switchboard secret that the status refresh and the
  // routing operations use.
  StatusEnvironment environment;
  // The exports' save dialog and the way to the main thread it is shown on.
  ExportSaveDialog save_dialog;
  // The secure updater's state (key `state`), the step that restarts into an installed update
  // (it does not return), the install tree (the running executable's folder, read once at
  // start), and the managed state the recovery commands read the updater state from.
  std::shared_ptr<SecureUpdaterState> updater;
  std::function<void()> restart_for_update;
  std::filesystem::path install_root;
  StateRegistry* registry = nullptr;
  // Hides (false) or shows and focuses (true) the window `main`, when there is one; any thread.
  std::function<void(bool visible)> main_window_visible;
};

class CommandCall {
 public:
  // A call from a tree built in the program (the tree is copied into wiped memory).
  CommandCall(std::string name, const nlohmann::json& arguments,
              std::shared_ptr<const CommandContext> context)
      : CommandCall(std::move(name), SecretJson(arguments), std::move(context)) {}
  // Arguments live in wiped memory: they carry passwords, passphrases and PINs.
  CommandCall(std::string name, SecretJson arguments, std::shared_ptr<const CommandContext> context)
      : name_(std::move(name)),
        arguments_(std::make_shared<const SecretJson>(std::move(arguments))),
        context_(std::move(context)) {}
  // A call that also keeps the text its arguments were read from, so that secret arguments
  // are read strictly from it (see CommandArguments).
  CommandCall(std::string name, SecretJson arguments, ArgumentText text,
              std::shared_ptr<const CommandContext> context)
      : name_(std::move(name)),
        arguments_(std::make_shared<const SecretJson>(std::move(arguments))),
        text_(std::make_shared<const ArgumentText>(std::move(text))),
        context_(std::move(context)) {}
  CommandCall(std::string name, const nlohmann::json& arguments, ArgumentText text,
              std::shared_ptr<const CommandContext> context)
      : CommandCall(std::move(name), SecretJson(arguments), std::move(text), std::move(context)) {}

  const std::string& name() const { return name_; }
  // Valid while this call lives.
  CommandArguments arguments() const { return CommandArguments(name_, *arguments_, text_.get()); }
  const CommandContext& context() const { return *context_; }
  const std::shared_ptr<const CommandContext>& shared_context() const { return context_; }

 private:
  std::string name_;
  // Shared so that a moved call leaves the readers of its arguments valid.
  std::shared_ptr<const SecretJson> arguments_;
  std::shared_ptr<const ArgumentText> text_;
  std::shared_ptr<const CommandContext> context_;
};

// Pool and run-time wrappers are tasks of the run time; main-thread wrappers answer at once.
using CommandTask = asio::awaitable<CommandAnswer> (*)(CommandCall call);
using MainCommand = CommandAnswer (*)(CommandCall call);

struct CommandEntry {
  std::string_view name;
  CommandRuns runs = CommandRuns::pool;
  CommandTask task = nullptr;       // pool and run time
  MainCommand immediate = nullptr;  // main
};

// Each area's entries.
std::vector<CommandEntry> bridge_command_entries();
std::vector<CommandEntry> shell_command_entries();
std::vector<CommandEntry> account_command_entries();
std::vector<CommandEntry> recovery_pin_command_entries();
std::vector<CommandEntry> vault_command_entries();
std::vector<CommandEntry> vault_management_command_entries();
std::vector<CommandEntry> message_command_entries();
std::vector<CommandEntry> support_command_entries();
std::vector<CommandEntry> export_command_entries();
std::vector<CommandEntry> updater_command_entries();

// Every command of the program, in a fixed order (put together by the shell).
const std::vector<CommandEntry>& command_table();

// The entry of exactly `name` (byte for byte, case-sensitive, no trimming), or null.
const CommandEntry* find_command(std::string_view name);

// The text of an abnormal end (an exception's what(), or a fixed text for other throws).
std::string failure_text(std::exception_ptr failure);

// Runs a pool or run-time command's wrapper to its answer.
asio::awaitable<CommandAnswer> run_command(const CommandEntry& entry, CommandCall call);
// Runs a main-thread command's wrapper to its answer.
CommandAnswer run_main_command(const CommandEntry& entry, CommandCall call);

namespace command_detail {
// Awaits a blocking step's answer; a cancelled step answers the text of its cancellation.
asio::awaitable<CommandAnswer> await_pool_answer(asio::awaitable<CommandAnswer> step);

template <class R>
asio::awaitable<R> await_blocking_result(asio::awaitable<R> step) {
  std::optional<R> outcome;
  try {
    outcome.emplace(co_await std::move(step));
  } catch (...) {
    outcome.emplace(err(ClientError(failure_text(std::current_exception()))));
  }
  co_return std::move(*outcome);
}
}  // namespace command_detail

// Hands a step that returns a `Result` to the blocking pool; a step that throws, or that is
// cancelled, gives the text of that failure as its error. The step must own what it uses.
template <class F>
auto run_blocking_result(F step) {
  return command_detail::await_blocking_result(run_blocking(std::move(step)));
}

// Hands a body that returns a `CommandAnswer` to the blocking pool; a body that throws, or a
// step that is cancelled, answers the text of that failure. The body must own what it uses.
// Not a coroutine itself, for the reason run_blocking gives.
template <class F>
asio::awaitable<CommandAnswer> run_on_blocking_pool(F body) {
  auto guarded = [body = std::move(body)]() mutable -> CommandAnswer {
    try {
      return body();
    } catch (...) {
      return err(failure_text(std::current_exception()));
    }
  };
  return command_detail::await_pool_answer(run_blocking(std::move(guarded)));
}

}  // namespace velmor::app
