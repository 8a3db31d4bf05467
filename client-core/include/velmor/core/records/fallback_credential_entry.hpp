#pragma once
// A credential-store entry with an owner-only file that stands in for it where the store cannot
// be used (the storage keys, the switchboard secret and the updater's recovery journal each keep
// one). This only reaches the two places: which one wins, when the file is written and every
// error text stay with the caller.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/atomic_write.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/platform/secret_file.hpp"

namespace velmor {

class FallbackCredentialEntry {
 public:
  // `store` is the process's credential store, null where it has none.
  FallbackCredentialEntry(std::shared_ptr<platform::CredentialStore> store, std::string service,
                          std::string entry, std::filesystem::path file)
      : store_(std::move(store)),
        service_(std::move(service)),
        entry_(std::move(entry)),
        file_(std::move(file)) {}

  platform::CredentialStore* store() const { return store_.get(); }
  const std::filesystem::path& file() const { return file_; }

  // The store's entry; only with a store.
  Result<SecretString, platform::CredentialStoreError> read_entry() const;
  Result<void, platform::CredentialStoreError> write_entry(std::string_view text) const;
  Result<void, platform::CredentialStoreError> remove_entry() const;

  // The file's bytes in wiped memory, none when there is no file.
  Result<std::optional<SecretString>, platform::SecretFileError> read_file(
      platform::SecretFileRead how = {}) const;
  // Replaces the file atomically, owner-only.
  Status<> write_file(std::string_view text, const AtomicWriteTexts& texts) const;
  // Success also when there was no file.
  std::error_code remove_file() const;

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  std::string service_;
  std::string entry_;
  std::filesystem::path file_;
};

}  // namespace velmor
