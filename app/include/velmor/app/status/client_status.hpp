#pragma once
// The status record through which the page learns the state of the whole client, and the exact
// compact JSON form in which it receives it (keys in a fixed order, no white space).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/core/routing/routing_state.hpp"

namespace velmor::app {

struct ClientVaultSummary {
  std::string id;  // vlt_ id
  std::string user_vault_id;
  std::string name;
  bool active = false;
  std::string status;
  bool locked = false;
  std::string locked_reason;
  bool has_capsule = false;

  bool operator==(const ClientVaultSummary&) const = default;
};

struct ClientUserMessage {
  std::string id;
  std::optional<std::string> thread_id;
  std::string title;
  std::string body;
  std::string severity;
  std::string sender;
  bool popup = false;
  bool require_ack = false;
  bool acked = false;
  bool read = false;
  std::string created_at;  // as the service sent it

  bool operator==(const ClientUserMessage&) const = default;
};

// One assistant application as the page sees it: every field of its routing binding.
using ClientAppRoute = velmor::AppBinding;

struct ClientStatus {
  bool logged_in = false;
  std::string gateway_url;
  std::string email;
  std::string username;
  std::string remembered_email;
  bool can_sign_in_remembered = false;
  std::string vault_id;
  std::uint8_t vault_limit = 0;
  std::uint8_t vault_count = 0;
  bool can_rename_vault = false;
  bool can_delete_vault = false;
  bool vault_management_password = false;
  std::uint64_t max_write_payload_bytes = 8192;
  bool read_only = false;
  std::optional<std::string> deletion_effective_at;
  bool has_passcode = false;
  bool primary_vault_setup_required = false;
  bool queued = false;
  std::int64_t queue_position = 0;
  std::int64_t queue_active = 0;
  std::int64_t queue_cap = -1;
  bool passphrase_saved = false;
  std::string security_id;
  bool server_ok = false;
  std::string server_error;
  bool mcp_binary_ready = false;
  std::string mcp_binary_error;
  std::string mcp_binary_path;
  // Assistant application id and its route id, in the order they were made.
  std::vector<std::pair<std::string, std::string>> mcp_route_ids;
  std::vector<ClientVaultSummary> vaults;
  std::vector<ClientUserMessage> messages;
  std::vector<std::string> open_vault_ids;
  std::uint64_t max_open_vaults = 0;
  std::vector<ClientAppRoute> app_routes;
  bool pending_multi_vault_api = false;
  bool update_available = false;
  bool update_required = false;
  bool update_is_rollback = false;
  std::string update_error;
  std::string latest_version;
  std::string release_notes;
  std::string app_version = std::string(installed_version());
};

// The compact JSON object the page receives. Fails only when a text is not valid UTF-8.
Result<std::string> serialize_client_status(const ClientStatus& status);

// The message list alone, as `client_messages` answers it.
Result<std::string> serialize_user_messages(const std::vector<ClientUserMessage>& messages);

}  // namespace velmor::app
