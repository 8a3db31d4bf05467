#pragma once
// An in-memory credential store for tests, installed in place of the system's with
// `platform::ScopedCredentialStoreOverride`. Reads, writes and removals can each be scripted to
// fail with kind `missing` or `other`, to walk the callers' fallback branches; reads can also be
// held, as a store that is slow to answer holds its callers.

#include <condition_variable>
#include <cstddef>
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

  // While held, every read waits until the hold is released.
  void hold_reads();
  void release_reads();
  // Waits until `count` reads wait in the hold; false when they do not within a generous limit.
  bool wait_for_held_reads(std::size_t count);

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
  bool reads_held_ = false;
  std::size_t held_reads_ = 0;
  std::condition_variable hold_changed_;
};

}  // namespace velmor::testing
