#pragma once
// The route of one vault, for the vault commands' requests: each is a session call sent once
// (no busy gate, no renewal on 401, no repetition), with the authorisation headers over the
// method, path and body, then the command's own headers in the order it gives them.

#include <string>
#include <string_view>

namespace velmor::app {

// "/api/v1/vaults/" + `vault_id` + `suffix`; `vault_id` as given, checked by check_vault_id.
std::string vault_path(std::string_view vault_id, std::string_view suffix = {});

}  // namespace velmor::app
