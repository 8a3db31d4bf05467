#pragma once
// The dispatcher of the page's command calls. The channel hands it every call on the main
// thread; it matches the name against the command table and starts the command's wrapper: a
// main-thread command answers inside the call, the others run as tasks of the run time and their
// answers come back to the main thread through `post`. Each call is answered exactly once; a call
// whose task is dropped before it answered (the run time stopping, say) answers "command was
// dropped". The dispatcher keeps no state of its own between calls and refuses none.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmor/app/commands/command_table.hpp"
#include "velmor/core/async/runtime.hpp"

namespace velmor::app {

// Gets the call's answer, on the main thread, once.
using CommandResponder = std::function<void(CommandAnswer answer)>;
// Runs a function on the main thread soon; callable from any thread.
using MainThreadPost = std::function<void(std::function<void()>)>;

inline constexpr std::string_view kCommandDroppedText = "command was dropped";

// "command NAME not found": what the channel answers for a call that was not handled.
std::string command_not_found_text(std::string_view name);

class CommandDispatcher {
 public:
  CommandDispatcher(Runtime& runtime, MainThreadPost post,
                    std::shared_ptr<const CommandContext> context);

  // True when `name` is a command and the call was handed on (a main-thread command has been
  // answered by then); false, with `respond` left uncalled, for any other name.
  bool dispatch_invoke(std::string name, nlohmann::json arguments, CommandResponder respond) const;
  // The same, for arguments read from `text` into wiped memory (the text is kept for the
  // commands that read it strictly).
  bool dispatch_invoke(std::string name, SecretJson arguments, ArgumentText text,
                       CommandResponder respond) const;

 private:
  bool dispatch(const CommandEntry& entry, CommandCall call, CommandResponder respond) const;

  Runtime& runtime_;
  MainThreadPost post_;
  std::shared_ptr<const CommandContext> context_;
};

}  // namespace velmor::app
