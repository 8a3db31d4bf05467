#pragma once
// Where the routing operations get the installation's switchboard secret. The secret belongs to
// the local IPC library, which is built on top of this one, so the program hands its loader down
// (and tests hand down a fixed secret).

#include <functional>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor {

// Returns the 32-byte secret, or the loader's own error.
using SwitchboardSecretSource = std::function<Result<SecretBytes>()>;

}  // namespace velmor
