#pragma once
// The system's cryptographic random source (libsodium's, seeded from the kernel).

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "velmor/base/secret.hpp"

namespace velmor {

void fill_random(std::span<std::uint8_t> out);
SecretBytes random_secret(std::size_t size);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  fill_random(out);
  return out;
}
// A random version-4 UUID in its lower-case hyphenated text form.
std::string random_uuid_v4();

}  // namespace velmor
