/*
 * Decides whether an MCP payload may be sent a second time, judging by method name alone. A batch
 * passes only if each of its elements passes, so one unlisted call blocks the whole batch.
 */
#include "velmor/core/bridge/retry_safe_request.hpp"

#include <array>
#include <string>
#include <string_view>

namespace velmor {
namespace {

constexpr std::array<std::string_view, 6> kRetrySafeMethods = {
    "ping",         "initialize",     "tools/list",
    "prompts/list", "resources/list", "resources/templates/list"};
constexpr std::string_view kNotificationPrefix = "notifications/";

}  // namespace

bool is_retry_safe_mcp_method(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto method = value.find("method");
  if (method == value.end() || !method->is_string()) return false;
  const std::string& name = method->get_ref<const std::string&>();
  // Notifications match by prefix, the other methods by full name: "notifications/progress"
  // passes, "tools/call" does not.
  if (name.starts_with(kNotificationPrefix)) return true;
  for (std::string_view safe : kRetrySafeMethods) {
    if (name == safe) return true;
  }
  return false;
}

bool is_retry_safe_mcp_payload(const nlohmann::json& value) {
  if (value.is_discarded()) return false;
  if (value.is_array()) {
    // The loop below would accept an empty batch without having checked anything.
    if (value.empty()) return false;
    for (const auto& element : value) {
      if (!is_retry_safe_mcp_method(element)) return false;
    }
    return true;
  }
  return is_retry_safe_mcp_method(value);
}

}  // namespace velmor
