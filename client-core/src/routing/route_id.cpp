/*
 * Checks the shape of MCP route ids and derives the id that belongs to an app for the signed-in
 * account. The derivation hashes the account digest together with the normalized app name, then
 * keys the outcome with the switchboard secret through HMAC-SHA-256. The same account, name and
 * secret therefore give the same id each time, so it can be recomputed and compared instead of
 * stored.
 */
#include "velmor/core/routing/route_id.hpp"

#include <algorithm>

#include "velmor/base/hex.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/routing/routing_state.hpp"

namespace velmor {
namespace {

constexpr std::string_view kRoutePrefix = "route_";
constexpr std::size_t kMinRouteIdLength = 16;
constexpr std::size_t kMaxRouteIdLength = 96;
constexpr std::size_t kMaxProviderNameLength = 48;
// The account-scoped name keeps this many bytes of its SHA-256.
constexpr std::size_t kScopedNameBytes = 24;

bool is_route_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// Checks form only: prefix, length and characters. Whether the route exists is a separate
// question. The legacy id is tested first so that it gets its own message.
Status<> check_route_id(std::string_view route_id) {
  if (route_id == kLegacyRouteId) {
    return err(
        ClientError("legacy MCP config is not authoritative; copy a fresh config from Velmorix"));
  }
  const bool ok = route_id.size() >= kMinRouteIdLength && route_id.size() <= kMaxRouteIdLength &&
                  route_id.substr(0, kRoutePrefix.size()) == kRoutePrefix &&
                  std::all_of(route_id.begin(), route_id.end(), is_route_char);
  if (!ok) return err(ClientError("invalid MCP route id"));
  return {};
}

// Trims and lowers ASCII letters, so " My_App " becomes "my_app". Inner spaces and non-ASCII
// letters are rejected, not replaced.
Result<std::string> normalize_provider_name(std::string_view name) {
  std::string lowered(trim_unicode_whitespace(name));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool ok = !lowered.empty() && lowered.size() <= kMaxProviderNameLength &&
                  std::all_of(lowered.begin(), lowered.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
                  });
  if (!ok) return err(ClientError("invalid MCP provider id"));
  return lowered;
}

std::string derive_route_id(const SecretBytes& switchboard_secret, std::string_view account_digest,
                            std::string_view normalized_name) {
  std::string scope_input(account_digest);
  // The zero byte marks where the digest ends; without it "ab" with "c" and "a" with "bc" would
  // hash alike. A normalized name cannot contain it.
  scope_input.push_back('\0');
  scope_input.append(normalized_name);
  const Sha256Digest scope = sha256(scope_input);
  std::string message(constants::kRouteLabel);
  message += hex_lower(std::span<const std::uint8_t>(scope.data(), kScopedNameBytes));
  const Sha256Digest mac =
      hmac_sha256(std::span<const std::uint8_t, 32>(switchboard_secret.data(), 32), message);
  // The prefix of 6 characters and 64 hex digits make 70, within the 16 to 96 that check_route_id
  // allows.
  return std::string(kRoutePrefix) + hex_lower(mac);
}

Result<std::string> provider_route_id(std::string_view app_name,
                                      const SwitchboardSecretSource& secret_source) {
  auto digest = signed_in_account_digest();
  if (!digest) return err(std::move(digest).error());
  if (!secret_source) return err(ClientError("no switchboard secret source"));
  auto secret = secret_source();
  if (!secret) return err(std::move(secret).error());
  if (secret->size() != 32) return err(ClientError("switchboard secret has the wrong length"));
  auto name = normalize_provider_name(app_name);
  if (!name) return err(std::move(name).error());
  return derive_route_id(*secret, *digest, *name);
}

}  // namespace velmor
