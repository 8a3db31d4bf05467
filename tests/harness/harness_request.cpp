// velmor-harness request --method M --path P [--body JSON] [--repeat N]
// Sends an authenticated request with the stored session through the page commands' request
// layer, N times in this one process and one after another, so that the busy gate, the renewal
// slot and the failure count carry over between attempts as they do between commands.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "harness_command.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/core/records/stored_session.hpp"

namespace velmor::harness {
namespace {

// One attempt, as a command would make it: the stored session is loaded anew each time.
nlohmann::ordered_json attempt(const std::string& method, const std::string& path,
                               const std::optional<nlohmann::json>& body) {
  auto loaded = load_stored_credentials();
  if (!loaded) return {{"error", loaded.error().message()}};
  if (!loaded->has_value()) return {{"error", "no stored session (signed out)"}};
  auto reply = app::authenticated_json_request(**loaded, method, path, body ? &*body : nullptr);
  if (!reply) return {{"error", reply.error().message()}};
  return {{"status", reply->status}, {"body", std::move(reply->body)}};
}

int run_request(const Args& args) {
  std::string method = args.require("method");
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (method != "GET" && method != "POST") {
    std::fprintf(stderr, "--method must be GET or POST\n");
    return 2;
  }
  std::string path = args.require("path");
  std::optional<nlohmann::json> body;
  if (auto text = args.get("body")) {
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) {
      std::fprintf(stderr, "--body is not JSON\n");
      return 2;
    }
    body = std::move(parsed);
  }
  long repeat = 1;
  if (auto text = args.get("repeat")) {
    char* end = nullptr;
    repeat = std::strtol(text->c_str(), &end, 10);
    if (end == text->c_str() || *end != '\0' || repeat < 1) {
      std::fprintf(stderr, "--repeat must be a whole number of at least 1\n");
      return 2;
    }
  }
  bool last_failed = false;
  for (long i = 0; i < repeat; ++i) {
    auto line = attempt(method, path, body);
    last_failed = line.contains("error");
    std::printf("%s\n",
                line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
  }
  return last_failed ? 1 : 0;
}

const HarnessCommand kRequest("request",
                              "request --method GET|POST --path P [--body JSON] [--repeat N]",
                              run_request);

}  // namespace
}  // namespace velmor::harness
