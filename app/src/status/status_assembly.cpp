#include "velmor/app/status/status_assembly.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "velmor/app/status/verified_adapter_path.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/route_id.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/routing/vault_id.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultMaxWritePayloadBytes = 8192;

const json* typed(const json& object, std::string_view key, json::value_t type) {
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  if (type == json::value_t::number_integer ? !it->is_number_integer() : it->type() != type) {
    return nullptr;
  }
  return &*it;
}

bool flag(const json& object, std::string_view key) {
  const json* v = typed(object, key, json::value_t::boolean);
  return v != nullptr && v->get<bool>();
}

std::optional<std::string> text(const json& object, std::string_view key) {
  const json* v = typed(object, key, json::value_t::string);
  return v ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

// The limit as a signed 64-bit integer: 0 when it is not an integer or lies above that range.
std::int64_t vault_limit_of(const json& entitlement) {
  const json* v = typed(entitlement, "vault_limit", json::value_t::number_integer);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

std::string over_limit_reason(std::uint8_t limit) {
  return "This vault is preserved and can still be exported, but your account allows " +
         std::to_string(limit) + (limit == 1 ? " vault." : " vaults.");
}

// The open vaults and app routes, bringing the routing state into line when needed.
Result<void> apply_routing(ClientStatus& status, const std::set<std::string>& usable,
                           const SwitchboardSecretSource& secret) {
  std::vector<std::string> all_ids;
  for (const auto& v : status.vaults) all_ids.push_back(v.id);
  if (auto ensured = ensure_routing_file(status.vault_id, all_ids, secret); !ensured) {
    return err(std::move(ensured).error().context(std::string(kRoutingRestoreFailedText)));
  }
  RoutingState state;
  {
    auto held = lock_routing_state();
    if (!held) {
      return err(std::move(held).error().context(std::string(kRoutingAuthenticationFailedText)));
    }
    auto loaded = load_routing_state(*held, status.vault_id, secret);
    if (!loaded) {
      return err(std::move(loaded).error().context(std::string(kRoutingAuthenticationFailedText)));
    }
    state = std::move(*loaded);
  }
  if (usable.empty()) return {};

  // The stored ids meet the service's as vaults (the file may keep one without hyphens that the
  // service lists with them); the open set and the routes show the service's spelling, the one
  // the page compares with the vault list.
  const std::vector<std::string> listed(usable.begin(), usable.end());
  std::vector<std::string> open;
  for (const auto& id : state.active_vault_ids) {
    const std::string* usable_id = find_same_vault(listed, id);
    if (usable_id != nullptr && find_same_vault(open, id) == nullptr) open.push_back(*usable_id);
  }
  if (open.empty()) {
    if (const std::string* own = find_same_vault(listed, status.vault_id)) open.push_back(*own);
  }

  if (open != state.active_vault_ids || state.force_primary) {
    auto updated = set_active_vaults(status.vault_id, open, false, secret);
    if (!updated) {
      return err(std::move(updated).error().context(std::string(kRoutingUpdateFailedText)));
    }
    state = std::move(*updated);
  }
  status.open_vault_ids = std::move(open);
  status.app_routes = state.app_bindings;
  for (auto& route : status.app_routes) {
    if (const std::string* id = find_same_vault(listed, route.assigned_vault_id)) {
      route.assigned_vault_id = *id;
    }
  }
  return {};
}

}  // namespace

std::uint8_t saturate_to_byte(std::int64_t value) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

Result<void> persist_credentials(const StoredCredentials& credentials) {
  return save_stored_credentials(credentials);
}

void set_credentials_gateway_url(StoredCredentials& credentials, std::string_view gateway_url) {
  credentials.gateway_url = SecretString(gateway_url);
}

Result<ClientStatus> assemble_client_status(StatusInputs inputs,
                                            const SwitchboardSecretSource& switchboard_secret) {
  ClientStatus s;
  const auto& creds = inputs.credentials;

  // The account record.
  const bool account_present = inputs.account.has_value();
  std::int64_t limit = 0;
  s.max_write_payload_bytes = kDefaultMaxWritePayloadBytes;
  s.vault_id = creds ? std::string(creds->vault_id.view()) : std::string();
  if (inputs.account && inputs.account->is_object()) {
    const json& account = *inputs.account;
    s.vault_management_password = flag(account, "vault_management_password");
    s.has_passcode = flag(account, "has_passcode");
    s.deletion_effective_at = text(account, "deletion_effective_at");
    s.email = text(account, "email").value_or("");
    s.username = text(account, "username").value_or(s.email);
    if (auto id = text(account, "vault_id")) s.vault_id = std::move(*id);
    if (const json* ent = typed(account, "entitlement", json::value_t::object)) {
      limit = vault_limit_of(*ent);
      s.can_rename_vault = flag(*ent, "can_rename_vault");
      s.can_delete_vault = flag(*ent, "can_delete_vault");
      s.read_only = flag(*ent, "read_only");
      const json* bytes = typed(*ent, "max_write_payload_bytes", json::value_t::number_integer);
      if (bytes != nullptr && (bytes->is_number_unsigned() || bytes->get<std::int64_t>() >= 0)) {
        s.max_write_payload_bytes = bytes->get<std::uint64_t>();
      }
    }
  }
  inputs.account.reset();
  s.vault_limit = saturate_to_byte(limit);

  // Sign-in fields. A session kept through an outage shows the stored e-mail address until the
  // account record can be read again.
  s.logged_in = creds.has_value() && (account_present || inputs.session_kept_offline);
  if (creds && !account_present && inputs.session_kept_offline) {
    s.email = std::string(creds->email.view());
    s.username = s.email;
  }
  s.passphrase_saved =
      creds && (!creds->vault_passphrase.empty() || !creds->account_auth_secret.empty());
  if (inputs.remembered) {
    s.remembered_email = std::string(inputs.remembered->email.view());
    s.can_sign_in_remembered =
        !s.remembered_email.empty() && !inputs.remembered->passphrase.empty();
  }
  // The device binding is read again rather than taken from `creds`: those were loaded when the
  // refresh began, and another process (or a sign-out here) may have changed the stored sign-in
  // while the service was asked. None when nothing is stored now or the read fails.
  if (creds) {
    auto reloaded = load_stored_credentials();
    if (reloaded && reloaded->has_value())
      s.security_id = std::string((*reloaded)->install_id.view());
  }

  // Admission queue.
  if (inputs.admission) {
    if (const auto* queued = std::get_if<VaultQueued>(&*inputs.admission)) {
      s.queued = true;
      s.queue_position = queued->position;
      s.queue_active = queued->active;
      s.queue_cap = queued->cap;
    }
  }

  // Vaults past the account's limit are locked.
  s.vaults = std::move(inputs.vaults);
  for (std::size_t i = 0; i < s.vaults.size(); ++i) {
    ClientVaultSummary& v = s.vaults[i];
    if (!v.locked && i < s.vault_limit) {
      v.locked_reason.clear();
      continue;
    }
    v.locked = true;
    if (v.locked_reason.empty()) v.locked_reason = over_limit_reason(s.vault_limit);
  }
  s.vault_count = saturate_to_byte(static_cast<std::int64_t>(
      std::min<std::size_t>(s.vaults.size(), std::numeric_limits<std::int64_t>::max())));
  s.max_open_vaults = std::min<std::uint64_t>(s.vault_limit, kMaxOpenVaults);

  // Usable vaults and routing.
  std::set<std::string> usable;
  for (const auto& v : s.vaults) {
    if (!v.locked) usable.insert(v.id);
  }
  if (s.logged_in && account_present && inputs.server_ok && !s.vault_id.empty()) {
    VELMOR_RETURN_IF_ERROR(apply_routing(s, usable, switchboard_secret));
  }

  // The adapter executable.
  if (auto adapter = verified_adapter_path().get()) {
    s.mcp_binary_ready = adapter->ok();
    s.mcp_binary_path = adapter->ok() ? adapter->path : std::string();
    s.mcp_binary_error = adapter->error;
  } else {
    s.mcp_binary_error = std::string(kAdapterNotVerifiedText);
  }

  // Route ids; an application whose id cannot be made is left out.
  for (std::string_view app : kKnownAssistantApps) {
    auto id = provider_route_id(app, switchboard_secret);
    if (id) s.mcp_route_ids.emplace_back(std::string(app), std::move(*id));
  }

  // The update offer and the fields copied from the inputs.
  if (inputs.release) {
    s.update_available = true;
    s.latest_version = std::move(inputs.release->latest_version);
    s.release_notes = std::move(inputs.release->release_notes);
    s.update_required = inputs.release->required;
    s.update_is_rollback = inputs.release->is_rollback;
  }
  s.update_error = std::move(inputs.update_error);
  s.server_error = std::move(inputs.server_error);
  s.server_ok = inputs.server_ok;
  s.gateway_url = std::move(inputs.gateway_url);
  s.primary_vault_setup_required = inputs.primary_vault_setup_required;
  s.messages = std::move(inputs.messages);
  s.pending_multi_vault_api = false;
  s.app_version = std::string(installed_version());
  return s;
}

}  // namespace velmor::app
