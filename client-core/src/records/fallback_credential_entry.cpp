/*
 * Pairs one credential store entry with one file and forwards each operation to the platform layer
 * or the atomic writer. No method moves from one place to the other by itself: the caller chooses
 * the place and the order, and gets that place's own error type.
 */
#include "velmor/core/records/fallback_credential_entry.hpp"

namespace velmor {

Result<SecretString, platform::CredentialStoreError> FallbackCredentialEntry::read_entry() const {
  return store_->read(service_, entry_);
}

Result<void, platform::CredentialStoreError> FallbackCredentialEntry::write_entry(
    std::string_view text) const {
  return store_->write(service_, entry_, text);
}

Result<void, platform::CredentialStoreError> FallbackCredentialEntry::remove_entry() const {
  return store_->remove(service_, entry_);
}

Result<std::optional<SecretString>, platform::SecretFileError> FallbackCredentialEntry::read_file(
    platform::SecretFileRead how) const {
  return platform::read_secret_file(file_, how);
}

Status<> FallbackCredentialEntry::write_file(std::string_view text,
                                             const AtomicWriteTexts& texts) const {
  return write_file_atomically(file_, text, texts);
}

// A file that is already gone leaves the error code empty, so removing it twice is a success.
std::error_code FallbackCredentialEntry::remove_file() const {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  return ec;
}

}  // namespace velmor
