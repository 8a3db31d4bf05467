#pragma once
// The bytes of a text, for the byte-oriented crypto and hashing interfaces.

#include <cstdint>
#include <span>
#include <string_view>

namespace velmor {

inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace velmor
