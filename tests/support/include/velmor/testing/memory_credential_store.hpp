#pragma once
// An in-memory credential store for tests, installed in place of the system's with
// `platform::ScopedCredentialStoreOverride`. Reads, writes and removals can each be scripted to
// fail with kind `missing` or `other`, to walk the callers' fallback branches.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "velmor/platform/credential_store.hpp"

namespace velmor::testing {

class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  Result<SecretString, platform::CredentialStoreError> read(std::string_view service,
                                                            std::string_view entry) override;
  Result<void, platform::CredentialStoreError> write(std::string_view service,
                                                     std::string_view entry,
                                                     std::string_view secret) override;
  Result<void, platform::CredentialStoreError> remove(std::string_view service,
                                                      std::string_view entry) override;

  // Every later call of that kind fails with `failure` (none: behaves normally again).
  void fail_reads(std::optional<platform::CredentialStoreFailure> failure);
  void fail_writes(std::optional<platform::CredentialStoreFailure> failure);
  void fail_removes(std::optional<platform::CredentialStoreFailure> failure);

  // Direct access that bypasses the scripted failures.
  void put(std::string_view service, std::string_view entry, std::string_view secret);
  std::optional<std::string> get(std::string_view service, std::string_view entry) const;
  bool contains(std::string_view service, std::string_view entry) const;
  std::size_t size() const;
  int write_count() const;

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key(std::string_view service, std::string_view entry) {
    return {std::string(service), std::string(entry)};
  }

  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  std::optional<platform::CredentialStoreFailure> read_failure_;
  std::optional<platform::CredentialStoreFailure> write_failure_;
  std::optional<platform::CredentialStoreFailure> remove_failure_;
  int writes_ = 0;
};

}  // namespace velmor::testing
