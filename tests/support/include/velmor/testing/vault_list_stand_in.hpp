#pragma once
// The service's vault list on the stand-in, following the client's vault requests: GET
// /api/v1/vaults answers the list as it stands; POST /api/v1/vaults adds a vault with the body's
// `display_name` and `user_vault_id`; PATCH /api/v1/vaults/{id} renames a listed vault; DELETE
// /api/v1/vaults/{id} removes it; POST /api/v1/vaults/{id}/reset counts a reset. The routes of
// every listed vault are served, also of the vaults that a creation adds.
//
// A reply scripted on a route comes first, as always. A lost reply is `lost_reply()` scripted
// on the route: it applies the change, then cuts the answer mid-body.

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/testing/service_stand_in.hpp"

namespace velmor::testing {

class StandInVaultList {
 public:
  // Serves the list routes on `service`, which must outlive every request it answers.
  explicit StandInVaultList(ServiceStandIn& service);

  // Lists a vault (`id`, `user_vault_id`, `name`, `active`, `status`, `locked`) and serves its
  // routes.
  void add(std::string_view id, std::string_view name = "Primary",
           std::string_view user_vault_id = "primary");
  // The id the next creation hands out; else one of a counter
  // (vlt_00000000-0000-4000-8000-00000000000N).
  void set_next_id(std::string id);
  // Members merged into every DELETE reply (`account_only`, `default_vault_id`), which otherwise
  // is `{"deleted":true,"account_only":false}` with the first remaining vault as
  // `default_vault_id` when there is one.
  void set_delete_reply(nlohmann::json members);

  // The list as GET answers it now.
  nlohmann::json list() const;
  // The listed vault of that id, compared byte for byte.
  std::optional<nlohmann::json> find(std::string_view id) const;
  std::size_t resets(std::string_view id) const;

  // Applies the request's change and gives the answer the service sends.
  StandInReply apply(const RecordedRequest& request);
  // Applies the change, then loses the answer (cut mid-body).
  StandInReply lost_reply();

  // The list and its counters, shared with the replies on the stand-in's routes.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmor::testing
