#pragma once
// Gateway URLs as the service contract joins and compares them: without their trailing `/`
// characters.

#include <string>
#include <string_view>

namespace velmor {

// `url` without its trailing `/` characters.
std::string_view without_trailing_slashes(std::string_view url);

// The gateway URL without its trailing `/` characters, followed by `api_path`.
std::string service_request_url(std::string_view gateway_url, std::string_view api_path);

}  // namespace velmor
