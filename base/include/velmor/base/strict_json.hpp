#pragma once
// Strict JSON reading: one complete value, no trailing bytes, and a duplicate member in any
// object is an error. Error texts give the failed step and the byte position, never the input,
// because the input may hold a token or a key.
//
// `SecretJson` is a JSON tree whose every string and node lives in wiped memory; records, token
// claims and token replies are read into it by a reader of our own that copies the input only
// into that tree (the general library's lexer keeps copies of every string in plain buffers).

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor {

using SecretJson = nlohmann::basic_json<std::map, std::vector, SecretStdString, bool, std::int64_t,
                                        std::uint64_t, double, ZeroingAllocator>;

// `step` names what is being read ("parse credential record", say); a failure's text is
// "<step>: <reason> at byte <n>".
Result<nlohmann::json> parse_strict_json(std::string_view text, std::string_view step);
Result<SecretJson> parse_strict_secret_json(std::string_view text, std::string_view step);
// The same reader for texts that the general parser used to read, such as the page's messages:
// a member name repeated in an object keeps its last value, as it does there.
Result<SecretJson> parse_secret_json(std::string_view text, std::string_view step);

}  // namespace velmor
