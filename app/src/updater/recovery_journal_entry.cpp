/*
 * Keeps the updater's recovery record in the system credential store or, when there is none, in a
 * file in the program folder. open() makes that choice once, and reading, writing and removing
 * then follow it by testing whether the entry has a store. A record that does not exist reads as
 * empty and can be removed without error. The fallback file also has its own read and remove,
 * which work even when a store is in use.
 */
#include "recovery_journal_entry.hpp"

#include <system_error>

#include "velmor/app/updater/update_journal.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/records/atomic_write.hpp"
#include "velmor/core/records/program_paths.hpp"

namespace velmor::app {
namespace {

// Matched to the failing step by position, so the order of the texts must be kept.
const AtomicWriteTexts kJournalWriteTexts = {
    "updater recovery path has no parent",
    "create the program folder",
    "create updater recovery temporary file",
    "write updater recovery file",
    "flush updater recovery file",
    "replace updater recovery file",
};

std::string os_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::generic_category().message(error);
}

}  // namespace

Result<RecoveryJournalEntry> RecoveryJournalEntry::open() {
  const std::string service(constants::kCredentialService);
  const std::string name(constants::kUpdaterJournalEntry);
  // A failure here is held back, because it matters only when there is no credential store.
  auto home = velmor_home_dir();
  if (auto store = platform::system_credential_store()) {
    // Without a program folder there is no fallback file to look at; the store still serves.
    std::filesystem::path file = home ? *home / kJournalFallbackFileName : std::filesystem::path();
    return RecoveryJournalEntry(
        FallbackCredentialEntry(std::move(store), service, name, std::move(file)));
  }
  if (!home) return err(std::move(home).error());
  return RecoveryJournalEntry(
      FallbackCredentialEntry(nullptr, service, name, *home / kJournalFallbackFileName));
}

Result<std::optional<SecretString>> RecoveryJournalEntry::read_fallback_file() const {
  // The path is empty when a store was found but the program folder was not; there is then no file
  // to read.
  if (entry_.file().empty()) return std::optional<SecretString>();
  auto text = entry_.read_file({.refuse_symlink = true});
  if (text) return std::move(*text);
  const bool opening = text.error().step == platform::SecretFileError::Step::open;
  return err(os_text(opening ? "open updater recovery file" : "read updater recovery file",
                     text.error().code.value()));
}

Status<> RecoveryJournalEntry::remove_fallback_file() const {
  if (entry_.file().empty()) return {};
  if (auto e = entry_.remove_file()) return err(os_text("remove updater recovery file", e.value()));
  return {};
}

// With a store, this does not turn to the fallback file, even when the entry is missing; a caller
// that wants the file asks read_fallback_file().
Result<std::optional<SecretString>> RecoveryJournalEntry::read() const {
  if (entry_.store() == nullptr) return read_fallback_file();
  auto secret = entry_.read_entry();
  if (secret) return std::optional<SecretString>(std::move(secret).value());
  if (secret.error().kind == platform::CredentialStoreFailure::missing) {
    return std::optional<SecretString>();
  }
  return err(std::move(secret).error().message);
}

// A failed store write is returned as an error, not retried in the file, so the record does not
// change places unnoticed.
Status<> RecoveryJournalEntry::write(std::string_view text) const {
  if (entry_.store() == nullptr) {
    auto written = entry_.write_file(text, kJournalWriteTexts);
    if (!written) return err(std::move(written).error());
    return {};
  }
  auto written = entry_.write_entry(text);
  if (!written) return err(std::move(written).error().message);
  return {};
}

Status<> RecoveryJournalEntry::remove() const {
  if (entry_.store() == nullptr) return remove_fallback_file();
  auto removed = entry_.remove_entry();
  // An entry that is already gone counts as removed, so the call can be repeated.
  if (!removed && removed.error().kind != platform::CredentialStoreFailure::missing) {
    return err(std::move(removed).error().message);
  }
  return {};
}

}  // namespace velmor::app
