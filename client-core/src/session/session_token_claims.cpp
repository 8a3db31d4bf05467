/*
 * Reads claims from the payload of a dot-separated session token and works out when the session
 * should be renewed. Reading splits off the payload, decodes it as URL-safe base64 and parses the
 * JSON; the accessors then look up single claims in the kept result. The free functions at the end
 * do both steps for callers that need one value, and parse the token anew on each call.
 */
#include "velmor/core/session/session_token_claims.hpp"

#include <cmath>
#include <limits>

#include "velmor/base/base64.hpp"

namespace velmor {
namespace {

// A claim that must be a non-empty JSON string.
Result<std::string> non_empty_string_claim(const SecretJson& claims, const char* name,
                                           const char* missing_text) {
  if (claims.is_object()) {
    auto it = claims.find(name);
    if (it != claims.end() && it->is_string()) {
      const auto& value = it->get_ref<const SecretJson::string_t&>();
      // A missing claim, one of another type and an empty string all end in the same
      // `missing_text` error.
      if (!value.empty()) return std::string(value.data(), value.size());
    }
  }
  return err(ClientError(missing_text));
}

// A non-negative JSON integer: no fraction, no exponent, within 64 bits.
std::optional<std::uint64_t> unsigned_integer_claim(const SecretJson& claims, const char* name) {
  if (!claims.is_object()) return std::nullopt;
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A non-negative value can also be held as a signed integer, so that form is accepted here; a
  // negative one falls through to none.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

Result<SessionTokenClaims> SessionTokenClaims::read(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return err(ClientError("session token is malformed"));
  std::string_view payload = token.substr(first_dot + 1);
  // Keeps the part up to the second dot, so "aa.bb.cc" gives "bb". Without a second dot, `find`
  // returns npos and the whole rest is kept.
  payload = payload.substr(0, payload.find('.'));

  auto bytes = base64_decode_secret(Base64Form::url_safe, payload);
  if (!bytes) return err(ClientError("session token payload is malformed"));
  // A view into `bytes`, which therefore has to stay alive until the parse is done.
  const std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The parser's own text (with its byte position) is not passed on: the claims are not
  // anybody's business in an error message.
  auto claims = parse_strict_secret_json(json, "read session token claims");
  if (!claims) return err(ClientError("session token claims are malformed"));
  return SessionTokenClaims(std::move(*claims));
}

Result<std::string> SessionTokenClaims::subject() const {
  return non_empty_string_claim(claims_, "sub", "session token is missing user identity");
}

Result<std::string> SessionTokenClaims::session_family() const {
  return non_empty_string_claim(claims_, "sid", "session token is missing installation family");
}

std::optional<std::uint64_t> SessionTokenClaims::renewal_time() const {
  const auto exp = unsigned_integer_claim(claims_, "exp");
  if (!exp) return std::nullopt;
  // Only `exp` is required; without a usable `iat` the margin is the 60 s minimum.
  return renewal_time_for(*exp, unsigned_integer_claim(claims_, "iat"));
}

std::optional<std::uint64_t> renewal_time_for(std::uint64_t exp, std::optional<std::uint64_t> iat) {
  constexpr std::uint64_t kMinimumMargin = 60;
  std::uint64_t margin = kMinimumMargin;
  if (iat && *iat > 0 && *iat < exp) {
    // The margin is a quarter of the lifetime: `iat` 6400 and `exp` 10000 give 3600 s, a margin of
    // 900 and renewal at 9100. A lifetime of 100 s gives 25, which is raised to 60.
    const double quarter = std::round(static_cast<double>(exp - *iat) * 0.25);
    // 2^64 as a double; anything at or above it saturates.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // Casting a double that does not fit the integer type is undefined, so the bound is tested
    // first.
    const std::uint64_t scaled = quarter >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(quarter);
    margin = std::max(scaled, kMinimumMargin);
  }
  // Keeps the subtraction from wrapping below zero and the result at 1 or more: `exp` 60 with
  // margin 60 gives none.
  if (margin >= exp) return std::nullopt;
  return exp - margin;
}

Result<std::string> token_subject(std::string_view token) {
  auto claims = SessionTokenClaims::read(token);
  if (!claims) return err(std::move(claims).error());
  return claims->subject();
}

Result<std::string> token_session_family(std::string_view token) {
  auto claims = SessionTokenClaims::read(token);
  if (!claims) return err(std::move(claims).error());
  return claims->session_family();
}

// Returns none both for a token that cannot be read and for one without a renewal time; callers
// cannot tell the two apart.
std::optional<std::uint64_t> token_times(std::string_view token) {
  auto claims = SessionTokenClaims::read(token);
  if (!claims) return std::nullopt;
  return claims->renewal_time();
}

}  // namespace velmor
