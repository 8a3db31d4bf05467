/*
 * Turns a launch request into one flat byte string and back; decode accepts exactly the layout
 * encode writes, so the two must change together.
 */
#include "launch_request_wire.hpp"

#include <iterator>
#include <vector>

namespace velmor::platform::launch_wire {
namespace {

constexpr std::string_view kTag = "velmor-launch-v1";

}  // namespace

// No field may hold a NUL itself, or decode would split it. Folder `/w` with arguments `a` and an
// empty one gives 17 + 3 + 2 + 1 = 23 bytes.
std::string encode(const LaunchRequest& request) {
  std::string out(kTag);
  out.push_back('\0');
  out += request.working_dir;
  out.push_back('\0');
  for (const auto& arg : request.arguments) {
    out += arg;
    out.push_back('\0');
  }
  return out;
}

std::optional<LaunchRequest> decode(std::string_view bytes) {
  std::vector<std::string> fields;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    if (end == std::string_view::npos) return std::nullopt;  // a field without its end
    fields.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  // Tag and folder are required, arguments are not; empty input yields no fields and fails here.
  if (fields.size() < 2 || fields[0] != kTag) return std::nullopt;
  LaunchRequest request;
  request.working_dir = std::move(fields[1]);
  request.arguments.assign(std::make_move_iterator(fields.begin() + 2),
                           std::make_move_iterator(fields.end()));
  return request;
}

}  // namespace velmor::platform::launch_wire
