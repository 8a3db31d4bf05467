// velmor-harness bug-queue flush: the report queue sent with the stored session, as a sign-in
// does. velmor-harness error-reference: the code and request id read out of the error text on
// standard input, as {"code":…,"request_id":…}.

#include <cstdio>

#include "harness_command.hpp"
#include "velmor/app/support/bug_report_queue.hpp"
#include "velmor/app/support/error_reference.hpp"
#include "velmor/core/records/stored_session.hpp"

namespace velmor::harness {
namespace {

// Sign-ins run through `command` flush the queue as the program's do.
const bool kFlushInstalled =
    (app::install_bug_report_queue_flush(app::make_bug_report_queue_flush()), true);

int bug_queue(const Args& args) {
  if (args.positional.empty() || args.positional[0] != "flush") {
    return fail("usage: bug-queue flush");
  }
  auto loaded = load_stored_credentials();
  if (!loaded) return fail(loaded.error().message());
  if (!loaded->has_value()) return fail("no stored session");
  app::flush_bug_report_queue(**loaded);
  std::printf("null\n");
  return 0;
}

int error_reference(const Args&) {
  const app::ErrorReference found = app::parse_error_reference(read_stdin());
  std::printf("%s\n", json_line({{"code", found.code}, {"request_id", found.request_id}}).c_str());
  return 0;
}

const HarnessCommand kBugQueue("bug-queue", "bug-queue flush", bug_queue);
const HarnessCommand kErrorReference("error-reference", "error-reference (text on stdin)",
                                     error_reference);

}  // namespace
}  // namespace velmor::harness
