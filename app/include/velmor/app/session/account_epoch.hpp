#pragma once
// The account epoch: one process-wide counter that every sign-in, registration, sign-out and
// account deletion advances. An account or vault action, or a status refresh, notes it when it
// starts and drops its result when it has moved on, so that no result of an older account is
// ever written or shown under a newer one.

#include <cstdint>

namespace velmor::app {

// The current value (an atomic load); 0 at process start.
std::uint64_t account_epoch();

// Adds one (an atomic increment) and returns the new value.
std::uint64_t advance_account_epoch();

}  // namespace velmor::app
