/*
 * Turns a gateway URL and an account's subject into one hex digest that serves as a stable key for
 * the pair. The URL is first reduced to a normal form, so spellings that differ only in query,
 * fragment or trailing slashes give the same digest.
 */
#include "velmor/core/net/account_identity.hpp"

#include "velmor/core/crypto/sha256.hpp"
#include "velmor/core/net/whatwg_url.hpp"
#include "velmor/core/service/service_url.hpp"

namespace velmor {

Result<std::string> normalized_gateway_identity(std::string_view gateway_url) {
  auto parsed = parse_whatwg_url(gateway_url);
  if (!parsed) return err(ClientError::wrap(std::move(parsed).error()));
  WhatwgUrl url = std::move(*parsed);
  // An empty host (`file:///x`) names no service either.
  if (!url.host || url.host->empty()) return err(ClientError("invalid gateway identity"));
  // Both go before serializing, so that a path ending in /v1/?x=1#top comes out ending in /v1.
  url.fragment.reset();
  url.query.reset();
  const std::string text = url.serialize();
  return std::string(without_trailing_slashes(text));
}

Result<std::string> account_identity_digest(std::string_view gateway_url,
                                            std::string_view account_sub) {
  auto gateway = normalized_gateway_identity(gateway_url);
  if (!gateway) return err(std::move(gateway).error());
  if (account_sub.empty()) return err(ClientError("missing account identity"));
  std::string input = std::move(*gateway);
  // The NUL marks where the gateway ends: without it, "ab" + "c" and "a" + "bc" would hash alike.
  input.push_back('\0');
  input.append(account_sub);
  return sha256_hex(input);
}

}  // namespace velmor
