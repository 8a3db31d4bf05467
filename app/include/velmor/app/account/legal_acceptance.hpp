#pragma once
// The user's acceptance of the terms and confirmation of age, sent with a registration.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/base/strict_json.hpp"

namespace velmor::app {

// The only version a registration accepts.
inline constexpr std::string_view kCurrentTermsVersion = "2026-10-08";

// Treated as a secret: dropping it wipes the version text and clears both flags.
struct LegalAcceptance {
  SecretString terms_version;
  bool terms_accepted = false;
  bool adult_attested = false;

  LegalAcceptance() = default;
  LegalAcceptance(LegalAcceptance&&) noexcept = default;
  LegalAcceptance& operator=(LegalAcceptance&&) noexcept = default;
  ~LegalAcceptance() {
    terms_accepted = false;
    adult_attested = false;
  }
};

// The page's `legalAcceptance`: none for an absent (null pointer) or null value; an object with
// `terms_version` (text), `terms_accepted` and `adult_attested` (booleans), other members
// ignored; or an array of exactly those three values in that order. Anything else fails (the
// caller answers its argument error). A member given twice can only be seen in a strictly
// parsed value, whose reader refuses it before this one runs.
Result<std::optional<LegalAcceptance>, std::monostate> read_legal_acceptance(
    const SecretJson* value);

}  // namespace velmor::app
