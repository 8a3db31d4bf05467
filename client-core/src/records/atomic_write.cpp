/*
 * Replaces a file's content through a temporary file in the same folder: create the folder, write,
 * sync, then move the result over the destination. Each step that fails returns its own text from
 * the table the caller passes, so records and keys share the code but report differently.
 */
#include "velmor/core/records/atomic_write.hpp"

#include "velmor/platform/profile_dir.hpp"
#include "velmor/platform/temp_file.hpp"

namespace velmor {

const AtomicWriteTexts kRecordWriteTexts = {
    "credential path has no parent",           "credential directory create failed",
    "credential temporary file create failed", "credential record write failed",
    "credential record sync failed",           "credential record replace failed",
};

const AtomicWriteTexts kKeyWriteTexts = {
    "credential key path has no parent",
    "credential key directory create failed",
    "credential key temporary file create failed",
    "credential key write failed",
    "credential key sync failed",
    "credential key replace failed",
};

Status<> write_file_atomically(const std::filesystem::path& destination,
                               std::span<const std::uint8_t> bytes, const AtomicWriteTexts& texts) {
  const std::filesystem::path folder = destination.parent_path();
  // A bare file name such as "a.json" has an empty parent path and is refused here.
  if (folder.empty()) return err(ClientError(texts.no_parent));
  if (auto ec = platform::create_private_dirs(folder)) {
    return err(ClientError::io(texts.dir_create, ec));
  }
  // Sharing the destination's folder keeps both files on one file system, which a plain rename
  // needs.
  auto temp = platform::TempFile::create_in(folder);
  if (!temp) {
    const std::error_code& ec = temp.error();
    if (ec == platform::make_error_code(platform::TempFileErrc::too_many_collisions)) {
      std::string what(texts.temp_create);
      what += ": ";
      what += ec.message();
      what += " in ";
      what += folder.string();
      return err(ClientError(ErrorSource::io, ec.value(), std::move(what)));
    }
    return err(ClientError::io(texts.temp_create, ec));
  }
  // Every failure below drops `temp`, which deletes the temporary file.
  if (auto ec = temp->write_all(bytes)) return err(ClientError::io(texts.write, ec));
  // Syncing comes before the replacement; otherwise a crash could leave the destination name on
  // data that had not reached the disk.
  if (auto ec = temp->sync()) return err(ClientError::io(texts.sync, ec));
  if (auto ec = temp->persist(destination)) return err(ClientError::io(texts.replace, ec));
  return {};
}

}  // namespace velmor
