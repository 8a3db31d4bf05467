/*
 * Checks a gateway address typed as text and returns it trimmed, or an error that says what is
 * wrong. The text must be a bare origin using HTTPS; plain HTTP is accepted only when the host is
 * loopback. The loopback test is also usable alone and handles the localhost name, dotted IPv4 and
 * IPv6 in turn.
 */
#include "velmor/app/status/gateway_url.hpp"

#include <algorithm>
#include <charconv>

#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/net/whatwg_url.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kExampleOrigin = "https://gateway.example.com";

// Four decimal numbers 0-255 without leading zeros, as an address parser reads them.
std::optional<int> strict_ipv4_first_octet(std::string_view host) {
  int first = -1;
  for (int part = 0; part < 4; ++part) {
    const auto dot = host.find('.');
    // The first three parts must be followed by a dot and the last must not. "127.0.1" fails at
    // its third part, "127.0.0.1.5" at its fourth.
    if ((part < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view digits = host.substr(0, dot);
    // Three digits at most also means the conversion below cannot overflow an int, so its result
    // needs no check; 256 to 999 are refused afterwards.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value > 255) return std::nullopt;
    if (part == 0) first = value;
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
  }
  return first;
}

bool is_ipv6_loopback(std::string_view host) {
  // Without a colon the text cannot be IPv6, so the URL parse is skipped.
  if (host.find(':') == std::string_view::npos) return false;
  // The URL parser reads IPv6 addresses in every textual form and writes them canonically.
  auto url = parse_whatwg_url("http://[" + std::string(host) + "]/");
  // Comparing the canonical form lets "0:0:0:0:0:0:0:1" match as well as "::1".
  return url.ok() && url->host == "[::1]";
}

}  // namespace

// Accepts hosts with or without IPv6 brackets.
bool is_loopback_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // Only a text of nine characters can be "localhost", so others are not copied.
  if (host.size() == 9) {
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost") return true;
  }
  if (auto first = strict_ipv4_first_octet(host)) return *first == 127;
  return is_ipv6_loopback(host);
}

Result<std::string> validate_gateway_url(std::string_view text, std::string_view default_gateway) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Blank input, or input of slashes alone, selects the default, which is returned without the
  // checks below.
  if (trimmed.empty()) return std::string(default_gateway);

  auto url = parse_whatwg_url(trimmed);
  if (!url) return err(std::string("Gateway URL must be a full http(s) URL."));
  if (!url->username.empty() || !url->password.empty()) {
    return err(std::string("Gateway URL cannot contain embedded credentials."));
  }
  if (url->query || url->fragment) {
    return err(std::string("Gateway URL cannot contain a query string or fragment."));
  }
  // A root path is held as one empty segment; an extra segment or an opaque path means more than
  // an origin.
  const bool root_path = !url->opaque_path && url->path.size() == 1 && url->path[0].empty();
  if (!root_path) {
    return err("Gateway URL must be an origin only, for example " + std::string(kExampleOrigin) +
               ".");
  }
  if (!url->host || url->host->empty()) return err(gateway_host_missing_text());
  // Returns the entered text without outer whitespace and trailing slashes, not the parser's
  // rewritten form.
  if (url->scheme == "https") return std::string(trimmed);
  if (url->scheme == "http") {
    if (is_loopback_host(*url->host)) return std::string(trimmed);
    return err(std::string(
        "Gateway URL must use HTTPS unless it is localhost/loopback for local testing."));
  }
  return err(
      std::string("Gateway URL must use HTTPS, or HTTP only for localhost/loopback testing."));
}

}  // namespace velmor::app
