#pragma once
// Vault ids: `vlt_` followed by a UUID in one of its standard text forms (hyphenated, 32 plain
// hex digits, hyphenated in braces, or `urn:uuid:` and the hyphenated form), hex of either case.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor {

using VaultUuid = std::array<std::uint8_t, 16>;

// The vault's 16-byte UUID, or "expected id prefix 'vlt_'" / "invalid id: <fault>".
Result<VaultUuid> parse_vault_id(std::string_view text);

[[nodiscard]] bool is_valid_vault_id(std::string_view text);

// `vlt_` and the 32 lower-case hex digits of the UUID, without hyphens: the one spelling of a
// vault id that this client writes for an id it received in another form.
Result<std::string> canonical_vault_id(std::string_view text);

// Whether two texts name one vault: ids that parse are equal when their UUIDs are (so `vlt_`
// with a hyphenated and with a bare UUID name one vault); a text that does not parse equals only
// itself, byte for byte.
[[nodiscard]] bool same_vault_id(std::string_view a, std::string_view b);

// The first of `ids` that names the same vault as `id` (same_vault_id), or null.
const std::string* find_same_vault(const std::vector<std::string>& ids, std::string_view id);

}  // namespace velmor
