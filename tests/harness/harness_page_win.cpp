// velmor-harness serve-page on Windows: the page's HTTP server is cpp-httplib's, and the Windows
// build has only that library's declarations (Debian's header without its compiled half), so
// the subcommand answers that it cannot serve.

#include "harness_command.hpp"

namespace velmor::harness {
namespace {

int run_serve_page(const Args&) {
  return fail("serve-page is not available on Windows: this build has no HTTP server library");
}

const HarnessCommand kServePage("serve-page", "serve-page [--port N]", run_serve_page);

}  // namespace
}  // namespace velmor::harness
