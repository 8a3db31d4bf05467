/*
 * Takes one text message from the page and answers it through the given reply. The sender is
 * checked before the text is parsed, so a refused document never reaches the parser. Window
 * messages are answered at once, while invoke messages go to the dispatcher, which answers through
 * a callback.
 */
#include "velmor/app/shell/page_channel.hpp"

#include <utility>

#include "velmor/app/shell/page_origin.hpp"

namespace velmor::app {

PageChannel::PageChannel(const CommandDispatcher& dispatcher, WindowOperation window_operation,
                         std::string trusted_origin)
    : dispatcher_(dispatcher),
      window_operation_(std::move(window_operation)),
      trusted_origin_(std::move(trusted_origin)) {}

void PageChannel::on_message(std::string_view view_label, std::string_view document_uri,
                             std::string_view message, PageReply reply) const {
  if (auto sender = check_command_sender(view_label, document_uri, trusted_origin_); !sender) {
    return reply(err(std::move(sender).error()));
  }
  auto parsed = parse_page_message_text(message);
  if (!parsed) return reply(err(std::move(parsed).error()));
  auto read = read_page_message(*parsed);
  if (!read) return reply(err(std::move(read).error()));

  if (auto* window = std::get_if<WindowMessage>(&*read)) {
    auto result = window_operation_(*window);
    if (!result) return reply(err(std::move(result).error()));
    return reply(result->dump());
  }
  auto& invoke = std::get<InvokeMessage>(*read);
  std::string name = invoke.cmd;
  // The reply is captured by copy, so it can still be called below when the dispatcher does not
  // take the command.
  auto respond = [reply](CommandAnswer answer) {
    if (!answer) return reply(err(std::move(answer).error()));
    reply(std::move(answer)->text());
  };
  // The whole message text travels beside the parsed arguments, with the name of the member that
  // holds them.
  ArgumentText text{SecretString(message), "args"};
  if (!dispatcher_.dispatch_invoke(invoke.cmd, std::move(invoke.args), std::move(text), respond)) {
    reply(err(command_not_found_text(name)));
  }
}

}  // namespace velmor::app
