/*
 * Appends text to a secret string as a quoted, escaped JSON string, replacing invalid UTF-8
 * instead of throwing, then zeroes the full capacity of both working strings.
 */
#include "velmor/app/client/secret_json_text.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <string>

namespace velmor::app {

void append_json_string(SecretString& out, std::string_view text) {
  nlohmann::json value = std::string(text);
  std::string encoded = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.append(encoded);
  auto& held = value.get_ref<std::string&>();
  sodium_memzero(held.data(), held.capacity());
  sodium_memzero(encoded.data(), encoded.capacity());
}

}  // namespace velmor::app
