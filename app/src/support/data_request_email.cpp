/*
 * Builds a mailto link with a ready-written subject and body, then passes it to the system's mail
 * opener as the last argument. The texts are percent-encoded first, so their spaces, line breaks
 * and punctuation cannot break the link apart.
 */
#include "velmor/app/support/data_request_email.hpp"

#include <string_view>
#include <vector>

#include "mail_handler.hpp"
#include "velmor/app/support/support_address.hpp"
#include "velmor/base/io_error_text.hpp"
#include "velmor/platform/program_run.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kSubject = "Velmorix personal data request";
constexpr std::string_view kBody =
    "Hello Velmorix Support,\r\n\r\n"
    "Please provide a readable copy of my account data and vault memories. I am sending this "
    "from my Velmorix account email. Please let me know how to verify my identity securely.\r\n"
    "\r\n"
    "Thank you.";
// The lengths are pinned, so an edit that adds or drops a character stops the build until the
// number is changed too.
static_assert(kSubject.size() == 30);
static_assert(kBody.size() == 215);

// The form encoding of the URL Standard on the UTF-8 bytes, with "%20" in place of its "+".
void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Where char is signed, a byte above 0x7F would be negative and index outside kHex; the cast
    // keeps both halves within 0 to 15.
    const auto b = static_cast<unsigned char>(c);
    const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '*' || b == '-' || b == '.' || b == '_';
    if (kept) {
      out += c;
    } else if (b == ' ') {
      out += "%20";
    } else {
      out += '%';
      // High half first: "\r" is 0x0D and becomes "%0D", "," is 0x2C and becomes "%2C".
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
}

}  // namespace

std::string data_request_mailto_link() {
  std::string link = "mailto:";
  link += kSupportEmail;
  link += "?subject=";
  append_encoded(link, kSubject);
  link += "&body=";
  append_encoded(link, kBody);
  return link;
}

Status<> open_data_request_email() {
  const MailHandler handler = mail_handler();
  std::vector<std::string> arguments = handler.leading_arguments;
  arguments.push_back(data_request_mailto_link());
  auto ran = platform::run_program_and_wait(handler.program, arguments, handler.limit);
  if (!ran) return err(ClientError("Could not open your email app: " + io_error_text(ran.error())));
  // A program still running at the limit counts as success, so the exit code matters only once it
  // has ended.
  if (!ran->still_running && ran->code != 0) {
    return err(ClientError("Could not open your email app. Email " + std::string(kSupportEmail) +
                           " directly."));
  }
  return {};
}

}  // namespace velmor::app
