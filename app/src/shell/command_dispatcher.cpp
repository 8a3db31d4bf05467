/*
 * Routes a page's call to its command by name and sees that an answer comes back. Main commands
 * run and answer inside the dispatch call; the others are spawned on the runtime and hold a shared
 * PendingAnswer, which posts the answer to the main thread. An unknown name returns false, and
 * then the responder is not called.
 */
#include "velmor/app/shell/command_dispatcher.hpp"

#include <atomic>
#include <utility>

namespace velmor::app {
namespace {

// The answer of one call still under way. Whoever finishes it, the task or its destruction,
// sends exactly one answer to the main thread.
class PendingAnswer {
 public:
  PendingAnswer(CommandResponder respond, MainThreadPost post)
      : respond_(std::move(respond)), post_(std::move(post)) {}
  // A copy could answer the same call a second time.
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  // Covers a coroutine that is destroyed or throws before it finishes: the caller then gets the
  // dropped text. After a normal finish this does nothing.
  ~PendingAnswer() { finish(err(std::string(kCommandDroppedText))); }

  void finish(CommandAnswer answer) {
    // exchange gives false to the first caller only, so respond_ is moved out once even if two
    // threads finish together.
    if (answered_.exchange(true)) return;
    post_([respond = std::move(respond_), answer = std::move(answer)]() mutable {
      respond(std::move(answer));
    });
  }

 private:
  CommandResponder respond_;
  MainThreadPost post_;
  std::atomic<bool> answered_{false};
};

// The entry is held by pointer and must stay valid until the command ends; call and pending live
// in the coroutine's own frame.
asio::awaitable<void> run_and_answer(const CommandEntry* entry, CommandCall call,
                                     std::shared_ptr<PendingAnswer> pending) {
  CommandAnswer answer = co_await run_command(*entry, std::move(call));
  pending->finish(std::move(answer));
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

CommandDispatcher::CommandDispatcher(Runtime& runtime, MainThreadPost post,
                                     std::shared_ptr<const CommandContext> context)
    : runtime_(runtime), post_(std::move(post)), context_(std::move(context)) {}

bool CommandDispatcher::dispatch_invoke(std::string name, nlohmann::json arguments,
                                        CommandResponder respond) const {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return false;
  // The lookup has to come first, because name is moved away here.
  return dispatch(*entry, CommandCall(std::move(name), std::move(arguments), context_),
                  std::move(respond));
}

bool CommandDispatcher::dispatch_invoke(std::string name, SecretJson arguments, ArgumentText text,
                                        CommandResponder respond) const {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return false;
  return dispatch(*entry,
                  CommandCall(std::move(name), std::move(arguments), std::move(text), context_),
                  std::move(respond));
}

bool CommandDispatcher::dispatch(const CommandEntry& entry, CommandCall call,
                                 CommandResponder respond) const {
  if (entry.runs == CommandRuns::main) {
    respond(run_main_command(entry, std::move(call)));
    return true;
  }
  auto pending = std::make_shared<PendingAnswer>(std::move(respond), post_);
  runtime_.spawn(run_and_answer(&entry, std::move(call), std::move(pending)));
  return true;
}

}  // namespace velmor::app
