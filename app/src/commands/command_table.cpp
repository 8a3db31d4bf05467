/*
 * Builds the JSON answers that commands return and runs a command from its table entry. Coroutine
 * entries go through run_command and immediate ones through run_main_command. Both turn an
 * exception from the command into an error answer by way of failure_text, so a throwing command
 * still yields a reply.
 */
#include "velmor/app/commands/command_table.hpp"

#include <stdexcept>
#include <utility>

namespace velmor::app {

CommandAnswer answer_null() {
  return CommandJson("null");
}

CommandAnswer answer_bool(bool value) {
  return CommandJson(value ? "true" : "false");
}

CommandAnswer answer_text(std::string_view text) {
  return answer_json(nlohmann::ordered_json(std::string(text)));
}

CommandAnswer answer_json(const nlohmann::ordered_json& value) {
  try {
    // dump() throws when a string in the value is not valid UTF-8, so such text from answer_text
    // becomes an error answer too.
    return CommandJson(value.dump());
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

CommandAnswer answer_client_status(Result<ClientStatus> status) {
  if (!status) return err(status.error().message());
  auto written = serialize_client_status(*status);
  if (!written) return err(written.error().message());
  return CommandJson(std::move(*written));
}

std::string failure_text(std::exception_ptr failure) {
  // Rethrowing is how the type behind an exception_ptr is found. A null pointer, or an exception
  // not derived from std::exception, falls through to the fixed text.
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "command task ended abnormally";
}

namespace command_detail {

asio::awaitable<CommandAnswer> await_pool_answer(asio::awaitable<CommandAnswer> step) {
  try {
    CommandAnswer answer = co_await std::move(step);
    co_return answer;
  } catch (...) {
    co_return err(failure_text(std::current_exception()));
  }
}

}  // namespace command_detail

asio::awaitable<CommandAnswer> run_command(const CommandEntry& entry, CommandCall call) {
  // Checked before call is moved into the task, because the message still needs its name.
  if (entry.task == nullptr) co_return err("command " + call.name() + " runs on the main thread");
  try {
    CommandAnswer answer = co_await entry.task(std::move(call));
    co_return answer;
  } catch (...) {
    co_return err(failure_text(std::current_exception()));
  }
}

CommandAnswer run_main_command(const CommandEntry& entry, CommandCall call) {
  if (entry.immediate == nullptr) return err("command " + call.name() + " runs as a task");
  try {
    return entry.immediate(std::move(call));
  } catch (...) {
    return err(failure_text(std::current_exception()));
  }
}

}  // namespace velmor::app
