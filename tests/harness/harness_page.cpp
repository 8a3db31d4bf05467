// velmor-harness serve-page [--port N]: serves the page built into the program on 127.0.0.1 with
// the program's own serving step and header policy, so a browser can load it over HTTP. Prints
// {"url":"http://127.0.0.1:PORT/"} once it accepts connections and serves until it is ended.
#include <httplib.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "harness_command.hpp"
#include "velmor/app/shell/page_serving.hpp"
#include "velmor/page/embedded_page.hpp"

namespace velmor::harness {
namespace {

int run_serve_page(const Args& args) {
  int port = 0;
  if (auto text = args.get("port")) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
    if (ec != std::errc() || end != text->data() + text->size() || port < 0 || port > 65535) {
      return fail("--port must be a number from 0 to 65535");
    }
  }
  const app::PageAssetTable& table = page::embedded_page_assets();
  httplib::Server server;
  server.Get(".*", [&table](const httplib::Request& request, httplib::Response& response) {
    auto served = app::serve_page_request(table, request.path);
    if (!served) {
      response.status = 500;
      response.set_content(served.error(), "text/plain");
      return;
    }
    if (served->content_security_policy) {
      response.set_header("Content-Security-Policy", *served->content_security_policy);
    }
    // Sent as it is: a body of known length through a content provider is never compressed,
    // where set_content would brotli-compress every script and style sheet for a browser that
    // accepts it, at the highest quality, on every load (a third of a second for the script).
    auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(served->body));
    response.set_content_provider(
        body->size(), served->content_type,
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(reinterpret_cast<const char*>(body->data()) + offset, length);
        });
  });
  int bound = port == 0                                ? server.bind_to_any_port("127.0.0.1")
              : server.bind_to_port("127.0.0.1", port) ? port
                                                       : -1;
  if (bound <= 0) return fail("cannot listen on 127.0.0.1 port " + std::to_string(port));
  nlohmann::ordered_json line = {{"url", "http://127.0.0.1:" + std::to_string(bound) + "/"}};
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
  if (!server.listen_after_bind()) return fail("the page server stopped");
  return 0;
}

const HarnessCommand kServePage("serve-page", "serve-page [--port N]", run_serve_page);

}  // namespace
}  // namespace velmor::harness
