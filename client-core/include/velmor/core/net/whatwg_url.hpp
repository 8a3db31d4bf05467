#pragma once
// A URL parser that follows the WHATWG URL Standard's basic URL parser, for absolute URLs and for
// URLs relative to a base (a redirect's Location against the URL it answered): scheme and host
// lower-cased, IPv4 hosts in every number form the standard accepts, IPv6 hosts compressed, default
// ports dropped, dot segments resolved (also as `%2e`), the standard's percent-encode sets, `\` as
// `/` in special schemes, tab and newline removed and leading and trailing C0 controls and spaces
// trimmed.
//
// International host names are mapped to their ASCII form by UTS #46, as the standard asks.
// Input must be valid UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor {

struct WhatwgUrl {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised host ("[::1]" for IPv6); none when absent
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  bool opaque_path = false;           // `mailto:x` style: path is a single text
  std::vector<std::string> path;      // segments; for an opaque path, one element
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The standard's URL serialiser (href).
  std::string serialize() const;
  // The ASCII serialisation of the URL's origin: scheme, "://", host and ":" port (only a port
  // other than the scheme's default) for http, https, ws, wss and ftp; for a blob URL, the origin
  // of the http or https URL in its path; "null" for every other URL, whose origin is opaque.
  std::string origin() const;

  // The members as a browser's `URL` object gives them.
  std::string protocol() const;       // "https:"
  std::string host_and_port() const;  // `host`: "h:8443", or "h" with the default port
  std::string hostname() const;       // "h", "[::1]"; empty without a host
  std::string port_text() const;      // empty for none
  std::string pathname() const;       // "/a/b", or the opaque path
  std::string search() const;         // "?q", empty for none or an empty query
  std::string hash() const;           // "#f", empty for none or an empty fragment
};

// Parses an absolute URL. Failure texts are short phrases ("relative URL without a base",
// "invalid port number", "invalid IPv4 address", ...) and never quote the input, which may hold
// credentials.
Result<WhatwgUrl> parse_whatwg_url(std::string_view input);
// Parses `input` against `base`, as a browser resolves a link or a redirect target: a relative
// reference takes what it lacks from the base; an absolute URL ignores it.
Result<WhatwgUrl> parse_whatwg_url(std::string_view input, const WhatwgUrl& base);

}  // namespace velmor
