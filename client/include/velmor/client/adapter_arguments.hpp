#pragma once
// The adapter's command line: `velmor-client run --route-id ROUTE` (also `--route-id=ROUTE`).

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::client {

inline constexpr std::string_view kUsage = "usage: velmor-client run --route-id ROUTE";

struct AdapterArguments {
  std::string route_id;
};

// None for anything else, a missing route id or one that the switchboard would refuse.
std::optional<AdapterArguments> parse_adapter_arguments(std::span<const std::string_view> args);

}  // namespace velmor::client
