#pragma once
// Where the recovery journal's text is kept: the credential-store entry of the service
// `velmor-client` named `signed-updater-recovery-v1`, or, where the process has no credential
// store at all, an owner-only file of that name in the program's folder, replaced atomically.
// A store that exists but fails is a failure, never a reason to fall back to the file. With a
// store, the file is still reachable: it holds what was journalled while the store could not be
// set up, for the caller to move into the store.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/fallback_credential_entry.hpp"

namespace velmor::app {

class RecoveryJournalEntry {
 public:
  // Prepares access: fails with the reason when neither the store nor the program's folder can
  // be used.
  static Result<RecoveryJournalEntry> open();

  // None: there is no entry.
  Result<std::optional<SecretString>> read() const;
  Status<> write(std::string_view text) const;
  // Success also when there was no entry.
  Status<> remove() const;

  // Whether the entry lives in the credential store (else: in the fallback file).
  bool on_store() const { return entry_.store() != nullptr; }
  // The fallback file's text, whichever place the entry lives in; none when there is no file
  // (or no program folder to hold one).
  Result<std::optional<SecretString>> read_fallback_file() const;
  // Success also when there was no file.
  Status<> remove_fallback_file() const;

 private:
  explicit RecoveryJournalEntry(FallbackCredentialEntry entry) : entry_(std::move(entry)) {}

  FallbackCredentialEntry entry_;  // the store when there is one, and the fallback file
};

}  // namespace velmor::app
