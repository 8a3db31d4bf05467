#pragma once
// Reading and writing the JSON of the client's records, shared by every record type.
//
// A record is read from a JSON object (members by name in any order; unknown members skipped)
// or from a JSON array (the values in field order). It is written as compact JSON with its
// members in field order. Both forms keep every text in wiped memory.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/core/records/vault_passphrase_map.hpp"

namespace velmor::record_json {

// A JSON tree that keeps its members in insertion order and its texts in wiped memory.
using OrderedSecretJson =
    nlohmann::basic_json<nlohmann::ordered_map, std::vector, SecretStdString, bool, std::int64_t,
                         std::uint64_t, double, ZeroingAllocator>;

// Compact text of `value` (no white space, members in insertion order).
Result<SecretString> dump_compact(const OrderedSecretJson& value);

inline OrderedSecretJson text_value(const SecretString& s) {
  return OrderedSecretJson(SecretStdString(s.data(), s.size()));
}
OrderedSecretJson passphrase_map_value(const VaultPassphraseMap& map);

// The members of one record, found by name or by position. The error texts name the member and
// the failed expectation, never a value.
class Fields {
 public:
  static Result<Fields> open(const SecretJson& record, std::span<const std::string_view> names);

  // The member's value, or null when the record does not give it.
  const SecretJson* find(std::size_t index) const { return values_[index]; }

  Result<SecretString> text(std::size_t index) const;
  // An absent member reads as the empty text.
  Result<SecretString> text_or_empty(std::size_t index) const;
  Result<std::uint32_t> u32(std::size_t index) const;
  Result<bool> boolean_or_false(std::size_t index) const;
  // An object whose member values are texts; an absent member reads as the empty map.
  Result<VaultPassphraseMap> passphrase_map(std::size_t index, bool required) const;

 private:
  Fields(std::span<const std::string_view> names) : names_(names) {}
  ClientError missing(std::size_t index) const;
  ClientError wrong_type(std::size_t index, const char* expected) const;

  std::span<const std::string_view> names_;
  std::array<const SecretJson*, 16> values_{};
};

}  // namespace velmor::record_json
