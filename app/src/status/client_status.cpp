/*
 * Turns the client status and the user messages into JSON text. Each struct is copied key by key
 * into an ordered_json, which keeps insertion order, so the order of the assignments is the order
 * in the output. Both public functions finish in the same dump helper, which turns a serialization
 * exception into an error result. A new struct member appears in the output only once it is
 * assigned here.
 */
#include "velmor/app/status/client_status.hpp"

#include <nlohmann/json.hpp>

namespace velmor::app {
namespace {

using nlohmann::ordered_json;

// An absent text becomes null, so a reader can tell it from an empty string; the key itself is
// still written.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json vault_json(const ClientVaultSummary& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.id;
  o["user_vault_id"] = v.user_vault_id;
  o["name"] = v.name;
  o["active"] = v.active;
  o["status"] = v.status;
  o["locked"] = v.locked;
  o["locked_reason"] = v.locked_reason;
  o["has_capsule"] = v.has_capsule;
  return o;
}

ordered_json message_list_json(const std::vector<ClientUserMessage>& messages) {
  // Starts as an explicit array because a default-constructed value is null: with no messages the
  // result must be [], not null.
  ordered_json list = ordered_json::array();
  for (const auto& m : messages) {
    ordered_json o = ordered_json::object();
    o["id"] = m.id;
    o["thread_id"] = optional_text(m.thread_id);
    o["title"] = m.title;
    o["body"] = m.body;
    o["severity"] = m.severity;
    o["sender"] = m.sender;
    o["popup"] = m.popup;
    o["require_ack"] = m.require_ack;
    o["acked"] = m.acked;
    o["read"] = m.read;
    o["created_at"] = m.created_at;
    list.push_back(std::move(o));
  }
  return list;
}

// Strict dumping throws on text that is not UTF-8. A single bad string therefore fails the whole
// document, and no partial JSON is returned; what names the document in the error.
Result<std::string> dump(const ordered_json& value, std::string_view what) {
  try {
    return value.dump();
  } catch (const ordered_json::exception&) {
    return err(ClientError("serialize " + std::string(what) + ": a text is not valid UTF-8"));
  }
}

}  // namespace

Result<std::string> serialize_client_status(const ClientStatus& s) {
  ordered_json o = ordered_json::object();
  o["logged_in"] = s.logged_in;
  o["gateway_url"] = s.gateway_url;
  o["email"] = s.email;
  o["username"] = s.username;
  o["remembered_email"] = s.remembered_email;
  o["can_sign_in_remembered"] = s.can_sign_in_remembered;
  o["vault_id"] = s.vault_id;
  o["vault_limit"] = s.vault_limit;
  o["vault_count"] = s.vault_count;
  o["can_rename_vault"] = s.can_rename_vault;
  o["can_delete_vault"] = s.can_delete_vault;
  o["vault_management_password"] = s.vault_management_password;
  o["max_write_payload_bytes"] = s.max_write_payload_bytes;
  o["read_only"] = s.read_only;
  // Written as null when no deletion time is set, through the same helper as a message's thread
  // id.
  o["deletion_effective_at"] = optional_text(s.deletion_effective_at);
  o["has_passcode"] = s.has_passcode;
  o["primary_vault_setup_required"] = s.primary_vault_setup_required;
  o["queued"] = s.queued;
  o["queue_position"] = s.queue_position;
  o["queue_active"] = s.queue_active;
  o["queue_cap"] = s.queue_cap;
  o["passphrase_saved"] = s.passphrase_saved;
  o["security_id"] = s.security_id;
  o["server_ok"] = s.server_ok;
  o["server_error"] = s.server_error;
  o["mcp_binary_ready"] = s.mcp_binary_ready;
  o["mcp_binary_error"] = s.mcp_binary_error;
  o["mcp_binary_path"] = s.mcp_binary_path;
  // Created as an object so that a status without routes gives {} and not null.
  ordered_json route_ids = ordered_json::object();
  for (const auto& [app, route] : s.mcp_route_ids) route_ids[app] = route;
  o["mcp_route_ids"] = std::move(route_ids);
  // Built apart and then moved in, which spares a copy of the whole list; the same is done for the
  // routes below.
  ordered_json vaults = ordered_json::array();
  for (const auto& v : s.vaults) vaults.push_back(vault_json(v));
  o["vaults"] = std::move(vaults);
  o["messages"] = message_list_json(s.messages);
  // Spells out the empty case so that it is written as [].
  o["open_vault_ids"] =
      s.open_vault_ids.empty() ? ordered_json::array() : ordered_json(s.open_vault_ids);
  o["max_open_vaults"] = s.max_open_vaults;
  ordered_json routes = ordered_json::array();
  for (const auto& r : s.app_routes) routes.push_back(app_binding_to_json(r));
  o["app_routes"] = std::move(routes);
  o["pending_multi_vault_api"] = s.pending_multi_vault_api;
  o["update_available"] = s.update_available;
  o["update_required"] = s.update_required;
  o["update_is_rollback"] = s.update_is_rollback;
  o["update_error"] = s.update_error;
  o["latest_version"] = s.latest_version;
  o["release_notes"] = s.release_notes;
  o["app_version"] = s.app_version;
  return dump(o, "client status");
}

// Gives a bare array with the same message objects that the status holds under "messages", so a
// change to message_list_json alters both outputs.
Result<std::string> serialize_user_messages(const std::vector<ClientUserMessage>& messages) {
  return dump(message_list_json(messages), "messages");
}

}  // namespace velmor::app
