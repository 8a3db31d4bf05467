#pragma once
// The system program that hands a mailto: link to the user's mail program, and how long the
// data-request command waits for it. On Linux: xdg-open, which may run the mail program in the
// foreground, so the wait is limited; on Windows: `rundll32.exe url.dll,FileProtocolHandler`,
// which hands the link on and ends, waited for without a limit.

#include <chrono>
#include <string>
#include <vector>

namespace velmor::app {

struct MailHandler {
  std::string program;
  // The arguments before the link.
  std::vector<std::string> leading_arguments;
  std::chrono::milliseconds limit;
};

MailHandler mail_handler();

}  // namespace velmor::app
