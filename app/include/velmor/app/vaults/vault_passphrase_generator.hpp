#pragma once
// The passphrase of a vault created without one: two random version-4 UUIDs from the system's
// cryptographic source, each as 32 lower-case hex digits without hyphens, joined (64 characters).
// The text only ever lives in wiped memory.

#include "velmor/base/secret.hpp"

namespace velmor::app {

SecretString generate_vault_passphrase();

}  // namespace velmor::app
