// velmor-harness subcommands for URLs:
//   url parse INPUT [--base URL]   the parsed URL's members, as a browser's `URL` object gives them
//   url --gateway URL              the normalised account identity URL
// Results are one JSON line on stdout; a URL that does not parse prints the parser's failure text
// on stderr and exits 1.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "harness_command.hpp"
#include "velmor/core/net/account_identity.hpp"
#include "velmor/core/net/whatwg_url.hpp"

namespace velmor::harness {
namespace {

int url_usage() {
  std::fprintf(stderr,
               "usage: velmor-harness url parse INPUT [--base URL]\n"
               "       velmor-harness url --gateway URL\n");
  return 2;
}

int parse(const Args& args) {
  if (args.positional.size() != 2) return url_usage();
  const std::string& input = args.positional[1];
  Result<WhatwgUrl> url = err(ClientError("relative URL without a base"));
  if (auto base_text = args.get("base")) {
    auto base = parse_whatwg_url(*base_text);
    if (!base) return fail("base URL: " + base.error().message());
    url = parse_whatwg_url(input, *base);
  } else {
    url = parse_whatwg_url(input);
  }
  if (!url) return fail(url.error().message());
  const nlohmann::ordered_json line = {
      {"href", url->serialize()},    {"origin", url->origin()},   {"protocol", url->protocol()},
      {"username", url->username},   {"password", url->password}, {"host", url->host_and_port()},
      {"hostname", url->hostname()}, {"port", url->port_text()},  {"pathname", url->pathname()},
      {"search", url->search()},     {"hash", url->hash()},
  };
  std::puts(json_line(line).c_str());
  return 0;
}

int url(const Args& args) {
  if (!args.positional.empty()) {
    return args.positional[0] == "parse" ? parse(args) : url_usage();
  }
  if (!args.get("gateway")) return url_usage();
  auto result = normalized_gateway_identity(args.require("gateway"));
  if (!result) return fail(result.error().message());
  std::puts(json_line({{"url", *result}}).c_str());
  return 0;
}

const HarnessCommand kUrl("url", "url parse INPUT [--base URL] | url --gateway URL", url);

}  // namespace
}  // namespace velmor::harness
