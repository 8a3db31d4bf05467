/*
 * Builds the list of origins the updater may download from out of a comma-separated setting, and
 * tests download addresses and redirects against it. Both sides pass through the same parser and
 * the same origin serialization, so a later match is a plain comparison of strings. One bad item
 * fails the whole list, so a caller never gets a partial one. The redirect policy keeps its own
 * list and applies the same test to a hop.
 */
#include "velmor/app/updater/updater_origins.hpp"

#include <algorithm>

#include "velmor/app/updater/updater_settings.hpp"
#include "velmor/base/unicode_whitespace.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kNoOriginsText =
    "Secure updates are disabled because this app was not built with pinned updater origins.";
constexpr std::string_view kWildcardText =
    "Updater origins must be exact HTTPS origins without wildcards.";
constexpr std::string_view kNotAnOriginText = "An updater origin is not a valid URL origin.";
constexpr std::string_view kNotExactText =
    "Updater origins must be exact HTTPS origins with no credentials, path, query, or fragment.";

// Whole origins are compared, scheme and port included. Serialization drops a default port, so an
// HTTPS address with port 443 written out matches a pin without it, while port 8443 does not.
bool is_pinned(const WhatwgUrl& url, const std::vector<std::string>& pinned_origins) {
  const std::string origin = url.origin();
  return std::find(pinned_origins.begin(), pinned_origins.end(), origin) != pinned_origins.end();
}

// The updater takes only plain ASCII host names: a name whose ASCII form has an "xn--" label
// (an international name, typed in Unicode or already encoded) is refused, so that a pinned
// origin and a download address can never look alike in two scripts.
bool has_international_label(std::string_view host) {
  while (true) {
    if (host.substr(0, 4) == "xn--") return true;
    const auto dot = host.find('.');
    if (dot == std::string_view::npos) return false;
    host.remove_prefix(dot + 1);
  }
}

Result<WhatwgUrl> parse_updater_url(std::string_view text) {
  auto url = parse_whatwg_url(text);
  if (url && url->host && has_international_label(*url->host)) {
    return err(std::string("international domain names are not supported"));
  }
  return url;
}

// An address with no path, or with just a slash, parses to one empty segment and passes. The path
// /x gives the segment x and /x/ gives two segments, so both fail.
bool is_bare_root_path(const WhatwgUrl& url) {
  return !url.opaque_path && url.path.size() == 1 && url.path[0].empty();
}

}  // namespace

Result<std::vector<std::string>> pinned_updater_origins() {
  return pinned_updater_origins(configured_updater_origins());
}

Result<std::vector<std::string>> pinned_updater_origins(std::string_view configured) {
  std::string_view list = trim_unicode_whitespace(configured);
  if (list.empty()) return err(std::string(kNoOriginsText));
  std::vector<std::string> origins;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view item = trim_unicode_whitespace(list.substr(0, comma));
    // A trailing or doubled comma produces an empty item, which fails the list with the wildcard
    // text.
    if (item.empty() || item.find('*') != std::string_view::npos) {
      return err(std::string(kWildcardText));
    }
    auto url = parse_updater_url(item);
    if (!url) return err(std::string(kNotAnOriginText));
    if (url->scheme != "https" || !url->username.empty() || !url->password.empty() ||
        !is_bare_root_path(*url) || url->query || url->fragment) {
      return err(std::string(kNotExactText));
    }
    origins.push_back(url->origin());
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(origins.begin(), origins.end());
  origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
  return origins;
}

// Path and query are left unrestricted here, unlike in a pinned origin, since a download address
// has to name something below its origin. Each other failed rule has its own error text.
Result<WhatwgUrl> check_signed_download_url(std::string_view url,
                                            const std::vector<std::string>& pinned_origins) {
  auto parsed = parse_updater_url(url);
  if (!parsed) {
    return err(std::string("The signed update manifest contains an invalid download URL."));
  }
  if (parsed->scheme != "https") return err(std::string("Signed update downloads must use HTTPS."));
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return err(std::string("Signed update URLs cannot contain embedded credentials."));
  }
  if (parsed->fragment) return err(std::string("Signed update URLs cannot contain a fragment."));
  if (!is_pinned(*parsed, pinned_origins)) {
    return err(std::string("The signed update URL is outside this app's pinned updater origins."));
  }
  return std::move(parsed).value();
}

bool is_allowed_update_redirect(std::string_view target, std::size_t requests_made,
                                const std::vector<std::string>& pinned_origins) {
  // A count equal to the limit still passes; anything above it is refused before the target is
  // even parsed.
  if (requests_made > kMaxUpdateRedirects) return false;
  auto url = parse_updater_url(target);
  return url && url->scheme == "https" && url->username.empty() && url->password.empty() &&
         !url->fragment && is_pinned(*url, pinned_origins);
}

RedirectPolicy update_download_redirect_policy(std::vector<std::string> pinned_origins) {
  RedirectPolicy policy;
  policy.follow = true;
  policy.max_hops = kMaxUpdateRedirects;
  policy.allow_hop = [origins = std::move(pinned_origins)](std::string_view to,
                                                           std::size_t requests_made) {
    return is_allowed_update_redirect(to, requests_made, origins);
  };
  return policy;
}

std::string update_download_request_error(const ClientError& error) {
  if (holds_http_failure(error, HttpFailure::redirect)) return std::string(kUnsafeRedirectText);
  return error.message();
}

}  // namespace velmor::app
