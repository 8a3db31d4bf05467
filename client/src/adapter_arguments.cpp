/*
 * Accepts `run` followed by exactly one route id, given as `--route-id X` or `--route-id=X`, and
 * returns nullopt for anything else.
 */
#include "velmor/client/adapter_arguments.hpp"

#include "velmor/ipc/frame_checks.hpp"

namespace velmor::client {

std::optional<AdapterArguments> parse_adapter_arguments(std::span<const std::string_view> args) {
  if (args.empty() || args[0] != "run") return std::nullopt;
  std::optional<std::string> route;
  for (std::size_t i = 1; i < args.size(); ++i) {
    constexpr std::string_view kFlag = "--route-id";
    std::optional<std::string_view> value;
    if (args[i] == kFlag && i + 1 < args.size()) {
      value = args[++i];
    } else if (args[i].starts_with(std::string(kFlag) + "=")) {
      value = args[i].substr(kFlag.size() + 1);
    }
    // Refuses an unknown argument, a final `--route-id` with nothing after it, and a second route
    // id; an empty value gets past this check.
    if (!value || route) return std::nullopt;
    route = std::string(*value);
  }
  if (!route || !ipc::is_valid_route_id(*route)) return std::nullopt;
  return AdapterArguments{std::move(*route)};
}

}  // namespace velmor::client
