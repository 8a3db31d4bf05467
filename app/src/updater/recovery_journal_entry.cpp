#include "recovery_journal_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "velmor/app/updater/update_journal.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/records/atomic_write.hpp"
#include "velmor/core/records/program_paths.hpp"

namespace velmor::app {
namespace {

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

// The whole file into wiped memory; none when it does not exist.
Result<std::optional<SecretString>> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<SecretString>();
    return err(os_text("open updater recovery file", errno));
  }
  SecretString text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      explicit_bzero(buffer, sizeof buffer);
      return err(os_text("read updater recovery file", error));
    }
    if (n == 0) break;
    text.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  explicit_bzero(buffer, sizeof buffer);
  return std::optional<SecretString>(std::move(text));
}

}  // namespace

Result<RecoveryJournalEntry> RecoveryJournalEntry::open() {
  if (auto store = platform::system_credential_store()) {
    return RecoveryJournalEntry(std::move(store), {});
  }
  auto home = velmor_home_dir();
  if (!home) return err(std::move(home).error());
  return RecoveryJournalEntry(nullptr, *home / kJournalFallbackFileName);
}

Result<std::optional<SecretString>> RecoveryJournalEntry::read() const {
  if (!store_) return read_file(fallback_file_);
  auto secret = store_->read(constants::kCredentialService, constants::kUpdaterJournalEntry);
  if (secret) return std::optional<SecretString>(std::move(secret).value());
  if (secret.error().kind == platform::CredentialStoreFailure::missing) {
    return std::optional<SecretString>();
  }
  return err(std::move(secret).error().message);
}

Status<> RecoveryJournalEntry::write(std::string_view text) const {
  if (!store_) {
    auto written = write_file_atomically(fallback_file_, text, kJournalWriteTexts);
    if (!written) return err(std::move(written).error());
    return {};
  }
  auto written =
      store_->write(constants::kCredentialService, constants::kUpdaterJournalEntry, text);
  if (!written) return err(std::move(written).error().message);
  return {};
}

Status<> RecoveryJournalEntry::remove() const {
  if (!store_) {
    if (::unlink(fallback_file_.c_str()) != 0 && errno != ENOENT) {
      return err(os_text("remove updater recovery file", errno));
    }
    return {};
  }
  auto removed = store_->remove(constants::kCredentialService, constants::kUpdaterJournalEntry);
  if (!removed && removed.error().kind != platform::CredentialStoreFailure::missing) {
    return err(std::move(removed).error().message);
  }
  return {};
}

}  // namespace velmor::app
