/*
 * Runs sodium_init() once through a thread-safe static and aborts on failure.
 */
#include "velmor/base/sodium_ready.hpp"

#include <sodium.h>

#include <cstdlib>

namespace velmor {

void ensure_sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace velmor
