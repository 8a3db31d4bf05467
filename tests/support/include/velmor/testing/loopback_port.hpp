#pragma once
// Loopback ports for tests that need a peer to be missing.

namespace velmor::testing {

// A loopback TCP port that nobody listens on: bound once, then released.
int closed_port();

}  // namespace velmor::testing
