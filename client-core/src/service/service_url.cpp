/*
 * Drops trailing slashes from the gateway address before appending the path, which must bring its
 * own leading slash.
 */
#include "velmor/core/service/service_url.hpp"

namespace velmor {

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string service_request_url(std::string_view gateway_url, std::string_view api_path) {
  std::string url(without_trailing_slashes(gateway_url));
  url += api_path;
  return url;
}

}  // namespace velmor
