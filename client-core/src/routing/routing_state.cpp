/*
 * Reads, repairs and writes the routing state: a default vault id, a list of active vault ids and
 * the app bindings. routing_state_from_json checks field types, stops at the first error without
 * handing back a partial state, and takes the ids as they are. normalize_routing_state is the
 * separate step that drops invalid ids and fills gaps in the active list, so a loaded state needs
 * it before its ids can be relied on. The writer and the reader share their field names, so both
 * must change together.
 */
#include "velmor/core/routing/routing_state.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "velmor/base/strict_json.hpp"
#include "velmor/core/routing/vault_id.hpp"

namespace velmor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kParseStep = "parse local MCP routing state";

// For example, the field `pinned` with the problem "expected a boolean in field" gives: parse
// local MCP routing state: expected a boolean in field `pinned`.
ClientError field_error(std::string_view field, std::string_view problem) {
  return ClientError(std::string(kParseStep) + ": " + std::string(problem) + " `" +
                     std::string(field) + "`");
}

// The pointer leads into `object`, so it must not outlive the parsed document. A field that is
// present but null is returned like any other value; the caller's type check then refuses it.
Result<const json*> required(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return err(field_error(name, "missing field"));
  return &*it;
}

Result<std::string> read_text(const json& object, std::string_view name) {
  auto value = required(object, name);
  if (!value) return err(std::move(value).error());
  if (!(*value)->is_string()) return err(field_error(name, "expected a string in field"));
  return (*value)->get<std::string>();
}

Result<std::uint64_t> read_counter(const json& object, std::string_view name) {
  auto value = required(object, name);
  if (!value) return err(std::move(value).error());
  // A negative number parses as a signed integer and a fraction as a float: both are refused.
  if (!(*value)->is_number_unsigned()) {
    return err(field_error(name, "expected an unsigned integer in field"));
  }
  return (*value)->get<std::uint64_t>();
}

// Absence means false, but a field that is present must be a real boolean: null, 0 or "true" fail
// the parse.
Result<bool> read_optional_flag(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return false;
  if (!it->is_boolean()) return err(field_error(name, "expected a boolean in field"));
  return it->get<bool>();
}

Result<AppBinding> read_binding(const json& value) {
  if (!value.is_object()) {
    return err(ClientError(std::string(kParseStep) + ": expected an object in `app_bindings`"));
  }
  AppBinding b;
  struct TextField {
    std::string_view name;
    std::string AppBinding::*member;
  };
  // Each entry pairs a JSON name with the member it fills, and the loop below treats each one as
  // required. A new entry therefore needs a matching line in app_binding_to_json, and states saved
  // without that field will no longer load.
  static constexpr TextField kTexts[] = {
      {"app_id", &AppBinding::app_id},
      {"display_name", &AppBinding::display_name},
      {"client_name", &AppBinding::client_name},
      {"client_version", &AppBinding::client_version},
      {"assigned_vault_id", &AppBinding::assigned_vault_id},
  };
  for (const auto& f : kTexts) {
    auto text = read_text(value, f.name);
    if (!text) return err(std::move(text).error());
    b.*f.member = std::move(*text);
  }
  struct CounterField {
    std::string_view name;
    std::uint64_t AppBinding::*member;
  };
  static constexpr CounterField kCounters[] = {
      {"first_seen_unix", &AppBinding::first_seen_unix},
      {"last_seen_unix", &AppBinding::last_seen_unix},
      {"request_count", &AppBinding::request_count},
  };
  for (const auto& f : kCounters) {
    auto n = read_counter(value, f.name);
    if (!n) return err(std::move(n).error());
    b.*f.member = *n;
  }
  auto method = read_text(value, "last_method");
  if (!method) return err(std::move(method).error());
  b.last_method = std::move(*method);
  auto pinned = read_optional_flag(value, "pinned");
  if (!pinned) return err(std::move(pinned).error());
  b.pinned = *pinned;
  return b;
}

}  // namespace

RoutingState default_routing_state(std::string_view vault_id) {
  RoutingState state;
  state.default_vault_id = std::string(vault_id);
  state.active_vault_ids.emplace_back(vault_id);
  return state;
}

// The steps depend on their order: the default id is settled first, because the later steps copy
// it into the active list. A valid account id replaces the default, an invalid one leaves a valid
// default alone, and if neither is valid the default ends up empty.
void normalize_routing_state(RoutingState& state, std::string_view account_vault_id) {
  std::erase_if(state.app_bindings, [](const AppBinding& b) { return b.app_id == kLegacyRouteId; });
  if (is_valid_vault_id(account_vault_id)) {
    state.default_vault_id = std::string(account_vault_id);
  } else if (!is_valid_vault_id(state.default_vault_id)) {
    state.default_vault_id.clear();
  }
  // Must run before the emptiness test below, so that a list holding only invalid ids also falls
  // back to the default.
  std::erase_if(state.active_vault_ids,
                [](const std::string& id) { return !is_valid_vault_id(id); });
  if (state.active_vault_ids.empty() && !state.default_vault_id.empty()) {
    state.active_vault_ids.push_back(state.default_vault_id);
  }
  // With default A and active ids [B], force_primary gives [A, B]; without it the list stays [B].
  // find_same_vault compares the ids by value, so A in another spelling counts as present and is
  // not added twice.
  if (state.force_primary && !state.default_vault_id.empty() &&
      find_same_vault(state.active_vault_ids, state.default_vault_id) == nullptr) {
    state.active_vault_ids.insert(state.active_vault_ids.begin(), state.default_vault_id);
  }
}

ordered_json app_binding_to_json(const AppBinding& b) {
  ordered_json o = ordered_json::object();
  o["app_id"] = b.app_id;
  o["display_name"] = b.display_name;
  o["client_name"] = b.client_name;
  o["client_version"] = b.client_version;
  o["assigned_vault_id"] = b.assigned_vault_id;
  o["first_seen_unix"] = b.first_seen_unix;
  o["last_seen_unix"] = b.last_seen_unix;
  o["request_count"] = b.request_count;
  o["last_method"] = b.last_method;
  o["pinned"] = b.pinned;
  return o;
}

std::string routing_state_to_json(const RoutingState& state) {
  // Created as an array explicitly: a default-constructed value would be written as null when
  // there are no bindings, and routing_state_from_json refuses anything but an array here.
  ordered_json bindings = ordered_json::array();
  for (const auto& b : state.app_bindings) bindings.push_back(app_binding_to_json(b));
  ordered_json o;
  o["default_vault_id"] = state.default_vault_id;
  o["active_vault_ids"] = state.active_vault_ids;
  o["app_bindings"] = std::move(bindings);
  o["force_primary"] = state.force_primary;
  // Texts that are not valid UTF-8 (a client name from a broken peer) are replaced rather than
  // making the state unsavable.
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<RoutingState> routing_state_from_json(std::string_view text) {
  auto parsed = parse_strict_json(text, kParseStep);
  if (!parsed) return err(std::move(parsed).error());
  const json& root = *parsed;
  if (!root.is_object()) {
    return err(ClientError(std::string(kParseStep) + ": expected a JSON object"));
  }
  RoutingState state;
  auto default_id = read_text(root, "default_vault_id");
  if (!default_id) return err(std::move(default_id).error());
  state.default_vault_id = std::move(*default_id);

  auto active = required(root, "active_vault_ids");
  if (!active) return err(std::move(active).error());
  if (!(*active)->is_array())
    return err(field_error("active_vault_ids", "expected an array in field"));
  for (const auto& id : **active) {
    if (!id.is_string()) {
      return err(field_error("active_vault_ids", "expected strings in field"));
    }
    state.active_vault_ids.push_back(id.get<std::string>());
  }

  auto bindings = required(root, "app_bindings");
  if (!bindings) return err(std::move(bindings).error());
  if (!(*bindings)->is_array())
    return err(field_error("app_bindings", "expected an array in field"));
  for (const auto& entry : **bindings) {
    auto binding = read_binding(entry);
    if (!binding) return err(std::move(binding).error());
    state.app_bindings.push_back(std::move(*binding));
  }

  auto force = read_optional_flag(root, "force_primary");
  if (!force) return err(std::move(force).error());
  state.force_primary = *force;
  return state;
}

}  // namespace velmor
