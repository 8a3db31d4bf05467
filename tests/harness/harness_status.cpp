// velmor-harness status [--default-gateway URL] [--requested-gateway URL]: one status refresh
// for the stored sign-in (or none) under $HOME, printed exactly as the page receives it.
#include <cstdio>

#include "harness_command.hpp"
#include "velmor/app/status/status_refresh.hpp"

namespace velmor::harness {
namespace {

int run_status(const Args& args) {
  app::StatusEnvironment environment;
  if (auto gateway = args.get("default-gateway")) environment.default_gateway_url = *gateway;
  const auto requested = args.get("requested-gateway");
  auto status = requested ? app::collect_client_status(*requested, environment)
                          : app::collect_client_status(std::nullopt, environment);
  if (!status) return fail(status.error().message());
  auto json = app::serialize_client_status(*status);
  if (!json) return fail(json.error().message());
  std::printf("%s\n", json->c_str());
  return 0;
}

const HarnessCommand kStatus("status", "status [--default-gateway URL] [--requested-gateway URL]",
                             run_status);

}  // namespace
}  // namespace velmor::harness
