/*
 * Parses vault ids, which are the prefix "vlt_" followed by a UUID in one of several spellings,
 * and compares them by their 16 bytes. parse_vault_id strips the prefix, parse_uuid picks the
 * spelling by length, and read_hex_digits does the conversion; the validity, canonical and
 * comparison functions build on that result.
 */
#include "velmor/core/routing/vault_id.hpp"

#include <string>

#include "velmor/base/hex.hpp"

namespace velmor {
namespace {

constexpr std::string_view kVaultIdPrefix = "vlt_";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` (hex only, already stripped of hyphens) into the 16 bytes.
Result<VaultUuid, std::string> read_hex_digits(std::string_view digits, std::size_t offset) {
  VaultUuid out{};
  // Reads exactly 32 characters without checking the length, so callers must pass that many.
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = hex_value(digits[i]);
    if (v < 0) {
      return err("invalid character at " + std::to_string(offset + i) +
                 ": expected a hexadecimal digit");
    }
    // The first digit of a pair is shifted up when the second arrives: "a7" gives 0x0a, then 0xa7.
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | v);
  }
  return out;
}

Result<VaultUuid, std::string> parse_hyphenated(std::string_view text, std::size_t offset) {
  static constexpr std::size_t kGroupEnds[] = {8, 13, 18, 23};
  std::string digits;
  digits.reserve(32);
  std::size_t group = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The `group < 4` test also keeps the index inside kGroupEnds once the last separator has been
    // passed.
    if (group < 4 && i == kGroupEnds[group]) {
      if (text[i] != '-') {
        return err("invalid group separator at " + std::to_string(offset + i) + ": expected '-'");
      }
      ++group;
      continue;
    }
    // With 36 characters, four separators taken and hyphens refused elsewhere, exactly 32
    // characters remain for read_hex_digits.
    if (text[i] == '-') {
      return err("invalid group length in group " + std::to_string(group + 1));
    }
    digits.push_back(text[i]);
  }
  return read_hex_digits(digits, offset);
}

Result<VaultUuid, std::string> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.size() == 32) return read_hex_digits(text, 0);
  if (text.size() == 36) return parse_hyphenated(text, 0);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, 36), 1);
  }
  if (text.size() == kUrnPrefix.size() + 36 && text.substr(0, kUrnPrefix.size()) == kUrnPrefix) {
    return parse_hyphenated(text.substr(kUrnPrefix.size()), kUrnPrefix.size());
  }
  return err(
      "invalid length: expected 32 digits, 36 characters with hyphens, braces or the "
      "urn:uuid: prefix, found " +
      std::to_string(text.size()) + " characters");
}

}  // namespace

Result<VaultUuid> parse_vault_id(std::string_view text) {
  if (text.substr(0, kVaultIdPrefix.size()) != kVaultIdPrefix) {
    return err(ClientError("expected id prefix 'vlt_'"));
  }
  auto uuid = parse_uuid(text.substr(kVaultIdPrefix.size()));
  if (!uuid) return err(ClientError("invalid id: " + uuid.error()));
  return *uuid;
}

bool is_valid_vault_id(std::string_view text) {
  return parse_vault_id(text).ok();
}

Result<std::string> canonical_vault_id(std::string_view text) {
  VELMOR_ASSIGN_OR_RETURN(VaultUuid uuid, parse_vault_id(text));
  return std::string(kVaultIdPrefix) + hex_lower(uuid);
}

// Two valid ids match across spellings, two invalid ones only as identical text, and a valid one
// never matches an invalid one.
bool same_vault_id(std::string_view a, std::string_view b) {
  auto left = parse_vault_id(a);
  auto right = parse_vault_id(b);
  if (left && right) return *left == *right;
  return !left && !right && a == b;
}

// The pointer leads into `ids` and is good only while that vector is unchanged.
const std::string* find_same_vault(const std::vector<std::string>& ids, std::string_view id) {
  for (const std::string& candidate : ids) {
    if (same_vault_id(candidate, id)) return &candidate;
  }
  return nullptr;
}

}  // namespace velmor
