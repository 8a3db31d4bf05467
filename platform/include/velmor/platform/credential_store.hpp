#pragma once
// The operating system's credential store: entries addressed by a service name and an entry
// name, each holding one secret text. On Linux it is the Secret Service (schema
// `org.velmor.Credential`, attributes `service` and `entry`, label `Velmorix <service> <entry>`).
//
// A missing entry is told apart from every other failure. A call never blocks for long: a store
// that does not answer within its deadline (about 2 s) has failed with kind `other`, and after
// that every call fails at once the same way until the service answers again, which a thread of
// its own asks after 5 s and then at doubling intervals up to 5 minutes.

#include <memory>
#include <string>
#include <string_view>

#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::platform {

enum class CredentialStoreFailure {
  missing,  // the entry does not exist
  other,    // the store answered with an error, timed out or is locked
};

struct CredentialStoreError {
  CredentialStoreFailure kind;
  std::string message;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<SecretString, CredentialStoreError> read(std::string_view service,
                                                          std::string_view entry) = 0;
  virtual Result<void, CredentialStoreError> write(std::string_view service, std::string_view entry,
                                                   std::string_view secret) = 0;
  // Deleting an entry that does not exist fails with kind `missing`.
  virtual Result<void, CredentialStoreError> remove(std::string_view service,
                                                    std::string_view entry) = 0;
};

// The process's credential store, or null when no binding can be set up (no session bus, or no
// Secret Service on it). That verdict is reached in milliseconds and kept for the process.
std::shared_ptr<CredentialStore> system_credential_store();

// Replaces what system_credential_store() returns while the object lives (null: "cannot be set
// up"). For tests, which use an in-memory double.
class ScopedCredentialStoreOverride {
 public:
  explicit ScopedCredentialStoreOverride(std::shared_ptr<CredentialStore> store);
  ~ScopedCredentialStoreOverride();
  ScopedCredentialStoreOverride(const ScopedCredentialStoreOverride&) = delete;
  ScopedCredentialStoreOverride& operator=(const ScopedCredentialStoreOverride&) = delete;
};

}  // namespace velmor::platform
