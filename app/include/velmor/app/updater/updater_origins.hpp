#pragma once
// The hosts an installer may come from: the build's list of pinned updater origins, the policy
// for the release record's download URL, and the redirect policy of the download.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/net/http_client.hpp"
#include "velmor/core/net/whatwg_url.hpp"

namespace velmor::app {

inline constexpr std::string_view kUnsafeRedirectText = "unsafe update download redirect";
// Redirects a download follows at most.
inline constexpr std::size_t kMaxUpdateRedirects = 2;

// The build's origin list as origin texts, sorted in ascending byte order without repeats. The
// second form reads `configured` in place of the build setting.
Result<std::vector<std::string>> pinned_updater_origins();
Result<std::vector<std::string>> pinned_updater_origins(std::string_view configured);

// The parsed URL when `url` may carry a signed download: https, no credentials, no fragment
// (an empty one included), on one of `pinned_origins`. Any path and query are allowed.
Result<WhatwgUrl> check_signed_download_url(std::string_view url,
                                            const std::vector<std::string>& pinned_origins);

// Whether a download that has made `requests_made` requests (the first one included) may follow
// a redirect to `target`.
[[nodiscard]] bool is_allowed_update_redirect(std::string_view target, std::size_t requests_made,
                                              const std::vector<std::string>& pinned_origins);

// The redirect policy of the download's requests; it keeps its own copy of the list.
RedirectPolicy update_download_redirect_policy(std::vector<std::string> pinned_origins);

// The text of a failed download request: kUnsafeRedirectText for a refused redirect, else the
// HTTP client's own text.
std::string update_download_request_error(const ClientError& error);

}  // namespace velmor::app
