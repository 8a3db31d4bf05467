/*
 * Hands links to the Windows URL handler, with the longest wait milliseconds can hold.
 */
#include "mail_handler.hpp"

namespace velmor::app {

MailHandler mail_handler() {
  return {"rundll32.exe", {"url.dll,FileProtocolHandler"}, std::chrono::milliseconds::max()};
}

}  // namespace velmor::app
