#include "mail_handler.hpp"

namespace velmor::app {

// xdg-open may hand the link on and end, or run the mail program in the foreground until the
// user closes it; past the limit the mail program is taken to be open.
MailHandler mail_handler() {
  return {"xdg-open", {}, std::chrono::seconds(30)};
}

}  // namespace velmor::app
