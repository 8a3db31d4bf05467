// Feeds untrusted page messages to the message reader: the text is read as the channel reads
// it, and every JSON value goes to the reader.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "velmor/app/shell/page_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = velmor::app::parse_page_message_text(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  auto read = velmor::app::read_page_message(*message);
  if (!read) return 0;
  if (const auto* invoke = std::get_if<velmor::app::InvokeMessage>(&*read)) {
    if (!invoke->args.is_object()) __builtin_trap();  // always an object
  }
  return 0;
}
