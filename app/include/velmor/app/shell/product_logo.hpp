#pragma once
// The product logo, a 128 x 128 RGBA PNG kept in the program (app/resources/product-logo.png).

#include <cstdint>
#include <span>

namespace velmor::app {

std::span<const std::uint8_t> product_logo_png();

}  // namespace velmor::app
