/*
 * Decides which vault an MCP request goes to and keeps the per-app bindings behind that decision.
 * An initialize request creates or refreshes the binding for its route; later requests look the
 * binding up, check that its vault is open and count the use. Each operation that alters the state
 * goes through change_state, which loads, edits and saves under one hold of the routing lock, so
 * an edit that returns an error leaves the file untouched. Route ids are checked for shape before
 * the lock is taken.
 */
#include "velmor/core/routing/request_routing.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/base/unix_time.hpp"
#include "velmor/core/routing/route_id.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/routing/vault_id.hpp"

namespace velmor {
namespace {

using nlohmann::json;

// A clock that gives no reading yields 0, so a timestamp may be 0 but the request still goes
// through.
std::uint64_t now_unix() {
  return unix_time_now().value_or(0);
}

struct ClientInfo {
  std::string name;
  std::string version;
};

// Both fields must be strings with something left after trimming; a missing, mistyped or blank one
// makes the whole result empty, and record_mcp_initialize then records nothing.
std::optional<ClientInfo> client_info_of(const json& request) {
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return std::nullopt;
  auto info = params->find("clientInfo");
  if (info == params->end() || !info->is_object()) return std::nullopt;
  auto name = info->find("name");
  auto version = info->find("version");
  if (name == info->end() || version == info->end() || !name->is_string() ||
      !version->is_string()) {
    return std::nullopt;
  }
  ClientInfo out{std::string(trim_unicode_whitespace(name->get_ref<const std::string&>())),
                 std::string(trim_unicode_whitespace(version->get_ref<const std::string&>()))};
  if (out.name.empty() || out.version.empty()) return std::nullopt;
  return out;
}

// The pointer leads into the app_bindings vector, so it must not be used after anything that may
// grow, shrink or reorder that vector. Null means the app has no binding.
AppBinding* find_binding(RoutingState& state, std::string_view app_id) {
  auto it = std::find_if(state.app_bindings.begin(), state.app_bindings.end(),
                         [&](const AppBinding& b) { return b.app_id == app_id; });
  return it == state.app_bindings.end() ? nullptr : &*it;
}

// The first character of `piece` in its full upper-case mapping, the rest unchanged.
// The mapping is the root locale's, whatever the process's locale says; a first character that
// is not well-formed UTF-8 leaves the piece as it is.
std::string capitalize(std::string_view piece) {
  if (piece.empty()) return {};
  // One character is at most 4 bytes, so the length always fits ICU's 32-bit count.
  const auto head = static_cast<std::int32_t>(std::min<std::size_t>(piece.size(), 4));
  std::int32_t first_len = 0;
  UChar32 c = 0;
  // Moves first_len past the first character and leaves c negative when the bytes are ill-formed.
  // Passing head as the limit keeps it from reading beyond a short piece.
  U8_NEXT(piece.data(), first_len, head, c);
  if (c < 0) return std::string(piece);

  UChar source[2];
  std::int32_t source_len = 0;
  // This macro does no bounds check; a code point takes one or two UTF-16 units, so the
  // two-element array is enough.
  U16_APPEND_UNSAFE(source, source_len, c);
  // A full upper-case mapping yields at most three characters.
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t upper_len = u_strToUpper(upper, 8, source, source_len, "", &status);
  if (U_FAILURE(status)) return std::string(piece);
  // Eight UTF-16 units need at most 24 bytes in UTF-8, so the converted text fits.
  char encoded[32];
  std::int32_t encoded_len = 0;
  u_strToUTF8(encoded, sizeof encoded, &encoded_len, upper, upper_len, &status);
  if (U_FAILURE(status)) return std::string(piece);

  std::string out(encoded, static_cast<std::size_t>(encoded_len));
  // The cut uses the length of the original character, which may differ from that of its
  // upper-case form: the dotless "ı" takes 2 bytes and "I" takes 1, so "ıx" becomes "Ix".
  out.append(piece.substr(static_cast<std::size_t>(first_len)));
  return out;
}

// Runs `change` on the loaded state under one hold of the routing lock and saves the result.
template <class Change>
auto change_state(std::string_view account_vault_id, const SwitchboardSecretSource& secret_source,
                  Change change) -> decltype(change(std::declval<RoutingState&>())) {
  // The guard lives until the function returns, so no other holder of this lock can change the
  // state between the load and the save.
  auto held = lock_routing_state();
  if (!held) return err(std::move(held).error());
  auto loaded = load_routing_state(*held, account_vault_id, secret_source);
  if (!loaded) return err(std::move(loaded).error());
  auto result = change(*loaded);
  // An error from the edit returns before the save, and the partly edited copy is simply dropped.
  if (!result) return result;
  auto saved = save_routing_state(*held, *loaded, secret_source);
  if (!saved) return err(std::move(saved).error());
  return result;
}

}  // namespace

// Splits at hyphens and underscores, capitalizes each piece and joins them with single spaces:
// "my-test_client" becomes "My Test Client". Leading, trailing or doubled separators give empty
// pieces, which are skipped, so a name made only of separators gives an empty string.
std::string display_name_for_client(std::string_view client_name) {
  std::string out;
  std::size_t pos = 0;
  // Equality is allowed because a trailing separator puts pos at the end: for "a-" the second
  // round starts at 2, finds an empty piece and breaks.
  while (pos <= client_name.size()) {
    const std::size_t end = client_name.find_first_of("-_", pos);
    const std::string_view piece =
        client_name.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      out += capitalize(piece);
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// Accepts a single request or a batch and returns the first initialize in it, or null. The pointer
// leads into payload, which must outlive its use.
const json* mcp_initialize_request(const json& payload) {
  auto is_initialize = [](const json& v) {
    if (!v.is_object()) return false;
    auto it = v.find("method");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "initialize";
  };
  if (is_initialize(payload)) return &payload;
  if (payload.is_array()) {
    for (const auto& element : payload) {
      if (is_initialize(element)) return &element;
    }
  }
  return nullptr;
}

// For a batch, the first element with a text method speaks for all: [{"id":1},{"method":"ping"}]
// gives "ping". With no such element the result is "unknown", so callers need no error path.
std::string request_method_of(const json& payload) {
  auto text_method = [](const json& v) -> const std::string* {
    if (!v.is_object()) return nullptr;
    auto it = v.find("method");
    return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (const std::string* m = text_method(payload)) return *m;
  if (payload.is_array()) {
    for (const auto& element : payload) {
      if (const std::string* m = text_method(element)) return *m;
    }
  }
  return "unknown";
}

// Reads the state without saving it, so asking about a route leaves no trace in the file. A
// malformed id is an error, not false.
Result<bool> is_route_registered(std::string_view account_vault_id, std::string_view route_id,
                                 const SwitchboardSecretSource& secret_source) {
  VELMOR_RETURN_IF_ERROR(check_route_id(route_id));
  auto held = lock_routing_state();
  if (!held) return err(std::move(held).error());
  auto state = load_routing_state(*held, account_vault_id, secret_source);
  if (!state) return err(std::move(state).error());
  return find_binding(*state, route_id) != nullptr;
}

Result<bool> is_known_route(std::string_view account_vault_id, std::string_view route_id,
                            const SwitchboardSecretSource& secret_source) {
  auto registered = is_route_registered(account_vault_id, route_id, secret_source);
  // Errors and a positive answer both leave here; only a valid but unregistered id goes on to be
  // compared with the ids derived for the known apps. The routing lock has already been released
  // by then.
  if (!registered || *registered) return registered;
  for (std::string_view app : kKnownAssistantApps) {
    auto known = provider_route_id(app, secret_source);
    if (!known) return err(std::move(known).error());
    if (*known == route_id) return true;
  }
  return false;
}

Result<std::optional<AppBinding>> record_mcp_initialize(
    std::string_view account_vault_id, std::string_view route_id, const json& payload,
    const SwitchboardSecretSource& secret_source) {
  VELMOR_RETURN_IF_ERROR(check_route_id(route_id));
  const json* request = mcp_initialize_request(payload);
  // A payload without an initialize request is not an error: the empty result tells the caller
  // that nothing was recorded, and neither the lock nor the file is touched.
  if (request == nullptr) return std::optional<AppBinding>();
  const auto info = client_info_of(*request);
  if (!info) return std::optional<AppBinding>();

  return change_state(account_vault_id, secret_source,
                      [&](RoutingState& state) -> Result<std::optional<AppBinding>> {
                        const std::uint64_t now = now_unix();
                        AppBinding* binding = find_binding(state, route_id);
                        // Only a new route gets the default vault and a first-seen time. A
                        // repeated initialize keeps the existing vault assignment and first-seen
                        // time and refreshes the client details below.
                        if (binding == nullptr) {
                          AppBinding fresh;
                          fresh.app_id = std::string(route_id);
                          fresh.assigned_vault_id = state.default_vault_id;
                          fresh.first_seen_unix = now;
                          state.app_bindings.push_back(std::move(fresh));
                          // Taken after the push, because growing the vector may move its
                          // elements.
                          binding = &state.app_bindings.back();
                        }
                        binding->client_name = info->name;
                        binding->client_version = info->version;
                        binding->display_name = display_name_for_client(info->name);
                        binding->last_seen_unix = now;
                        binding->last_method = "initialize";
                        normalize_routing_state(state, account_vault_id);
                        // Normalization gets the whole state to edit, so the earlier pointer is
                        // not relied on; the binding is looked up again, and the result is empty
                        // if it is no longer there.
                        const AppBinding* kept = find_binding(state, route_id);
                        return kept ? std::optional<AppBinding>(*kept)
                                    : std::optional<AppBinding>();
                      });
}

// Returns the vault id assigned to the route and records the use. The answer is given only after
// the updated counters have been saved, so a failed save fails the request as well.
Result<std::string> route_mcp_request(std::string_view account_vault_id, std::string_view route_id,
                                      const json& payload,
                                      const SwitchboardSecretSource& secret_source) {
  VELMOR_RETURN_IF_ERROR(check_route_id(route_id));
  const std::string method = request_method_of(payload);
  return change_state(account_vault_id, secret_source,
                      [&](RoutingState& state) -> Result<std::string> {
                        AppBinding* binding = find_binding(state, route_id);
                        if (binding == nullptr) {
                          return err(ClientError("MCP provider route is not bound"));
                        }
                        const std::string& target = binding->assigned_vault_id;
                        // The assignment can outlast the open state of its vault, so it is checked
                        // on each request. A refusal leaves the counter and timestamps as they
                        // were.
                        if (!is_valid_vault_id(target) ||
                            find_same_vault(state.active_vault_ids, target) == nullptr) {
                          return err(ClientError("MCP provider route target is invalid or closed"));
                        }
                        binding->last_seen_unix = now_unix();
                        // The counter stops at its maximum instead of wrapping round to 0.
                        if (binding->request_count != std::numeric_limits<std::uint64_t>::max()) {
                          ++binding->request_count;
                        }
                        binding->last_method = method;
                        return target;
                      });
}

// The edit changes nothing, but loading normalizes the state and saving writes it back, so this
// stores the normalized form, or the defaults when the account has no file yet.
Result<RoutingState> persist_routing_state(std::string_view account_vault_id,
                                           const SwitchboardSecretSource& secret_source) {
  return change_state(account_vault_id, secret_source,
                      [](RoutingState& state) -> Result<RoutingState> { return state; });
}

Result<RoutingState> assign_app_vault(std::string_view account_vault_id, std::string_view app_id,
                                      std::string_view vault_id,
                                      const SwitchboardSecretSource& secret_source) {
  return change_state(account_vault_id, secret_source,
                      [&](RoutingState& state) -> Result<RoutingState> {
                        // Compared as vaults and not as text, so another spelling of an open vault
                        // is accepted too.
                        if (find_same_vault(state.active_vault_ids, vault_id) == nullptr) {
                          return err(ClientError("vault is not in the open vault set"));
                        }
                        AppBinding* binding = find_binding(state, app_id);
                        if (binding == nullptr) {
                          return err(ClientError("MCP app is not registered yet"));
                        }
                        binding->assigned_vault_id = std::string(vault_id);
                        binding->last_seen_unix = now_unix();
                        return state;
                      });
}

// Replaces the open set as a whole; vaults left out of vault_ids are no longer listed as open. An
// empty list is accepted, and with force it becomes just the account's own vault.
Result<RoutingState> set_active_vaults(std::string_view account_vault_id,
                                       const std::vector<std::string>& vault_ids, bool force,
                                       const SwitchboardSecretSource& secret_source) {
  return change_state(account_vault_id, secret_source,
                      [&](RoutingState& state) -> Result<RoutingState> {
                        std::vector<std::string> ids;
                        for (const auto& id : vault_ids) {
                          const std::string_view trimmed = trim_unicode_whitespace(id);
                          if (!trimmed.empty()) ids.emplace_back(trimmed);
                        }
                        // Added before duplicates are removed and the total is checked, so the
                        // account's vault takes up one of the allowed places.
                        if (force && find_same_vault(ids, account_vault_id) == nullptr) {
                          ids.insert(ids.begin(), std::string(account_vault_id));
                        }
                        // Sorting makes the stored order independent of the caller's, and it also
                        // settles which spelling counts as first below: the lowest in byte order,
                        // not the one the caller listed first.
                        std::sort(ids.begin(), ids.end());
                        // One vault spelled in two ways is one open vault: its first spelling
                        // stays.
                        std::vector<std::string> unique;
                        for (auto& id : ids) {
                          if (find_same_vault(unique, id) == nullptr)
                            unique.push_back(std::move(id));
                        }
                        ids = std::move(unique);
                        // Counted after blanks and repeated vaults are gone, so they do not use up
                        // the limit.
                        if (ids.size() > kMaxOpenVaults) {
                          return err(ClientError("only 10 vaults can be open at once"));
                        }
                        state.active_vault_ids = std::move(ids);
                        state.force_primary = force;
                        normalize_routing_state(state, account_vault_id);
                        return state;
                      });
}

}  // namespace velmor
