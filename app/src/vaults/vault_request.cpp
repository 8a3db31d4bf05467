/*
 * Appends the id and suffix unescaped, so the id must already be fit for a path.
 */
#include "velmor/app/vaults/vault_request.hpp"

#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {

std::string vault_path(std::string_view vault_id, std::string_view suffix) {
  std::string path(endpoints::kVaultPrefix);
  path += vault_id;
  path += suffix;
  return path;
}

}  // namespace velmor::app
