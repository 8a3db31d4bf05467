/*
 * Wraps the ipc loader in a callable: each call loads or creates the secret and returns its key as
 * SecretBytes, or the loader's error.
 */
#include "velmor/app/routing/program_switchboard_secret.hpp"

#include "velmor/ipc/switchboard_secret.hpp"

namespace velmor::app {

SwitchboardSecretSource program_switchboard_secret() {
  return []() -> Result<SecretBytes> {
    auto secret = ipc::load_or_create_switchboard_secret();
    if (!secret) return err(std::move(secret).error());
    return SecretBytes(secret->key());
  };
}

}  // namespace velmor::app
