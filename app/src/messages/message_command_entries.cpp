// The page commands of the inbox and the service's pop-ups.
#include "velmor/app/commands/command_table.hpp"

// The bodies are named locals: g++ 12 destroys a capturing temporary made inside a co_await
// expression twice.

#include <asio/awaitable.hpp>

#include "velmor/app/messages/message_commands.hpp"

namespace velmor::app {
namespace {

// Loading the session and asking the service go to the blocking pool while the coroutine waits.
// The list comes back already serialized and is moved into the answer as it is.
asio::awaitable<CommandAnswer> client_messages(CommandCall) {
  auto body = []() -> CommandAnswer {
    auto list = list_user_messages();
    if (!list) return err(list.error().message());
    return CommandJson(std::move(*list));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

asio::awaitable<CommandAnswer> client_message_popups(CommandCall) {
  auto body = []() -> CommandAnswer {
    auto reply = fetch_message_popups();
    if (!reply) return err(reply.error().message());
    // dump() throws on a string that is not valid UTF-8; caught here, that becomes an ordinary
    // error answer instead of an exception leaving the body.
    try {
      return CommandJson(reply->dump());
    } catch (const nlohmann::json::exception& e) {
      return err(std::string(e.what()));
    }
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

asio::awaitable<CommandAnswer> act(CommandCall call, MessageAction action) {
  // Read before the body is built, so a call without a usable messageId ends here and sends no
  // request.
  VELMOR_CO_ASSIGN_OR_RETURN(auto message_id, call.arguments().text("messageId"));
  // The closure owns the id, since act_on_message takes only a view and runs later on the pool.
  auto body = [action, message_id = std::move(message_id)]() -> CommandAnswer {
    auto done = act_on_message(action, message_id);
    if (!done) return err(done.error().message());
    return answer_null();
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

// Not a coroutine itself: the call is moved into act's own frame, so nothing refers to this
// function's parameter once it has returned.
asio::awaitable<CommandAnswer> client_mark_message_read(CommandCall call) {
  return act(std::move(call), MessageAction::mark_read);
}
asio::awaitable<CommandAnswer> client_acknowledge_message(CommandCall call) {
  return act(std::move(call), MessageAction::acknowledge);
}
asio::awaitable<CommandAnswer> client_delete_message(CommandCall call) {
  return act(std::move(call), MessageAction::remove);
}

}  // namespace

// Entries marked pool are spawned by the dispatcher and answered later, not run inside the
// dispatch call.
std::vector<CommandEntry> message_command_entries() {
  return {
      {"client_messages", CommandRuns::pool, client_messages, nullptr},
      {"client_message_popups", CommandRuns::pool, client_message_popups, nullptr},
      {"client_mark_message_read", CommandRuns::pool, client_mark_message_read, nullptr},
      {"client_acknowledge_message", CommandRuns::pool, client_acknowledge_message, nullptr},
      {"client_delete_message", CommandRuns::pool, client_delete_message, nullptr},
  };
}

}  // namespace velmor::app
