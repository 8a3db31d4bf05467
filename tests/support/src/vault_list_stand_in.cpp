/*
 * Keeps a list of vaults in memory and answers a service's vault routes from it. The constructor
 * sets the routes of the whole list, and each vault that is added or created brings routes for its
 * own path. These routes lead to apply_to_list, which picks the action from path and method and
 * reads or changes the list. The answer closures share the state by pointer, so it can outlive the
 * object that made it, and one mutex guards it between requests and the test's own calls.
 */
#include "velmor/testing/vault_list_stand_in.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace velmor::testing {

namespace {

constexpr std::string_view kVaults = "/api/v1/vaults";
constexpr std::string_view kVaultPrefix = "/api/v1/vaults/";
constexpr std::string_view kResetSuffix = "/reset";

nlohmann::json vault_record(std::string_view id, std::string_view name,
                            std::string_view user_vault_id) {
  return {{"id", id},          {"user_vault_id", user_vault_id},
          {"name", name},      {"active", true},
          {"status", "ready"}, {"locked", false}};
}

StandInReply missing_vault() {
  return StandInReply::json(404, {{"error", "vault not found"}, {"code", "VAULT_NOT_FOUND"}});
}

}  // namespace

struct StandInVaultList::State {
  explicit State(ServiceStandIn& s) : service(s) {}

  ServiceStandIn& service;
  mutable std::mutex mu;
  std::vector<nlohmann::json> vaults;  // guarded by mu
  // Guarded by mu as well, like the members below. A count stays when its vault is deleted, and
  // std::less<> lets resets() look up a string_view without making a string.
  std::map<std::string, std::size_t, std::less<>> reset_counts;
  std::optional<std::string> next_id;
  // Counts generated ids; one taken from next_id leaves it as it was.
  std::size_t created = 0;
  nlohmann::json delete_members = nlohmann::json::object();

  // The caller holds mu, and keeps it while using the iterator, which a push_back or erase may
  // invalidate. Of two equal ids the first is found.
  std::vector<nlohmann::json>::iterator find_locked(std::string_view id) {
    for (auto it = vaults.begin(); it != vaults.end(); ++it) {
      if ((*it)["id"] == id) return it;
    }
    return vaults.end();
  }
};

namespace {

// Declared early because the calls form a ring: answer_from's closure calls this, which reaches
// answer_from again through create_vault and list_vault.
StandInReply apply_to_list(const std::shared_ptr<StandInVaultList::State>& state,
                           const RecordedRequest& request);

StandInReply::Compute answer_from(std::shared_ptr<StandInVaultList::State> state) {
  return [state = std::move(state)](const RecordedRequest& request) {
    return apply_to_list(state, request);
  };
}

void list_vault(const std::shared_ptr<StandInVaultList::State>& state, std::string_view id,
                std::string_view name, std::string_view user_vault_id) {
  {
    // The lock ends with this block, so mu is free while the service is called below.
    std::lock_guard lock(state->mu);
    state->vaults.push_back(vault_record(id, name, user_vault_id));
  }
  // These routes stay after a DELETE; a later request then finds no entry and gets the 404 of
  // missing_vault.
  const std::string path = std::string(kVaultPrefix) + std::string(id);
  state->service.set_default("PATCH", path, StandInReply::computed(answer_from(state)));
  state->service.set_default("DELETE", path, StandInReply::computed(answer_from(state)));
  state->service.set_default("POST", path + std::string(kResetSuffix),
                             StandInReply::computed(answer_from(state)));
}

// Returns a copy, which stays valid once the lock is gone. It locks mu itself, so a caller must
// not hold it.
std::optional<nlohmann::json> find_vault(StandInVaultList::State& state, std::string_view id) {
  std::lock_guard lock(state.mu);
  auto it = state.find_locked(id);
  if (it == state.vaults.end()) return std::nullopt;
  return *it;
}

StandInReply create_vault(const std::shared_ptr<StandInVaultList::State>& state,
                          const RecordedRequest& request) {
  // With exceptions off, a body that does not parse becomes a discarded value, which is no object
  // and so ends in the 400.
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("display_name") || !body["display_name"].is_string()) {
    return StandInReply::json(400, {{"error", "display_name is required"}});
  }
  std::string id;
  {
    // Held for the choice of the id alone: list_vault locks mu again, and a std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard lock(state->mu);
    if (state->next_id) {
      id = std::move(*state->next_id);
      // Moving the string out leaves the optional engaged; without the reset the next vault would
      // take it too.
      state->next_id.reset();
    } else {
      char text[64];
      // Padded to twelve digits: the first generated id ends in 000000000001.
      std::snprintf(text, sizeof text, "vlt_00000000-0000-4000-8000-%012zu", ++state->created);
      id = text;
    }
  }
  std::string user_vault_id;
  if (body.contains("user_vault_id") && body["user_vault_id"].is_string()) {
    user_vault_id = body["user_vault_id"].get<std::string>();
  }
  list_vault(state, id, body["display_name"].get<std::string>(), user_vault_id);
  return StandInReply::json(201, *find_vault(*state, id));
}

StandInReply apply_to_list(const std::shared_ptr<StandInVaultList::State>& state,
                           const RecordedRequest& request) {
  const std::string_view path = request.path;
  if (path == kVaults) {
    // Handled before the lock below, since create_vault takes mu itself.
    if (request.method == "POST") return create_vault(state, request);
    std::lock_guard lock(state->mu);
    return StandInReply::json(200, nlohmann::json(state->vaults));
  }
  if (path.substr(0, kVaultPrefix.size()) != kVaultPrefix) return missing_vault();
  std::string_view id = path.substr(kVaultPrefix.size());
  // "vlt_1/reset" ends in the suffix and leaves "vlt_1". The id must be longer than the suffix, so
  // that something is left to look up.
  const bool reset =
      id.size() > kResetSuffix.size() && id.substr(id.size() - kResetSuffix.size()) == kResetSuffix;
  if (reset) id.remove_suffix(kResetSuffix.size());
  std::lock_guard lock(state->mu);
  auto it = state->find_locked(id);
  if (it == state->vaults.end()) return missing_vault();
  if (reset) {
    ++state->reset_counts[std::string(id)];
    return StandInReply::json(200, {{"ok", true}});
  }
  if (request.method == "PATCH") {
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return StandInReply::json(400, {{"error", "body must be an object"}});
    if (body.contains("display_name")) (*it)["name"] = body["display_name"];
    if (body.contains("user_vault_id")) (*it)["user_vault_id"] = body["user_vault_id"];
    return StandInReply::json(200, *it);
  }
  // DELETE
  state->vaults.erase(it);
  nlohmann::json reply = {{"deleted", true}, {"account_only", false}};
  // The default is the first vault left after the erase; deleting the last one leaves the member
  // out.
  if (!state->vaults.empty()) reply["default_vault_id"] = state->vaults.front()["id"];
  // Copied last, so the members from set_delete_reply replace those above that have the same key.
  for (const auto& [key, value] : state->delete_members.items()) reply[key] = value;
  return StandInReply::json(200, reply);
}

}  // namespace

StandInVaultList::StandInVaultList(ServiceStandIn& service)
    : state_(std::make_shared<State>(service)) {
  service.set_default("GET", kVaults, StandInReply::computed(answer_from(state_)));
  service.set_default("POST", kVaults, StandInReply::computed(answer_from(state_)));
}

void StandInVaultList::add(std::string_view id, std::string_view name,
                           std::string_view user_vault_id) {
  list_vault(state_, id, name, user_vault_id);
}

void StandInVaultList::set_next_id(std::string id) {
  std::lock_guard lock(state_->mu);
  state_->next_id = std::move(id);
}

void StandInVaultList::set_delete_reply(nlohmann::json members) {
  std::lock_guard lock(state_->mu);
  state_->delete_members = std::move(members);
}

nlohmann::json StandInVaultList::list() const {
  std::lock_guard lock(state_->mu);
  return nlohmann::json(state_->vaults);
}

std::optional<nlohmann::json> StandInVaultList::find(std::string_view id) const {
  return find_vault(*state_, id);
}

std::size_t StandInVaultList::resets(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->reset_counts.find(id);
  return it == state_->reset_counts.end() ? 0 : it->second;
}

StandInReply StandInVaultList::apply(const RecordedRequest& request) {
  return apply_to_list(state_, request);
}

// The request takes effect on the list before the reply is cut in its body, so a test can see how
// a client copes with a change it got no whole answer for. The closure holds the state, not this
// object.
StandInReply StandInVaultList::lost_reply() {
  return StandInReply::json(200, {{"lost", "this answer never arrives whole"}})
      .before_reply(
          [state = state_](const RecordedRequest& request) { apply_to_list(state, request); })
      .cut_mid_body();
}

}  // namespace velmor::testing
