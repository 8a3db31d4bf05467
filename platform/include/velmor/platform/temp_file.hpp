#pragma once
// A uniquely named temporary file, created exclusively in a given folder with owner-only access,
// deleted when dropped unless it was moved over its destination. The atomic write of every
// record is built on it: write, flush to disk, then move over the destination, so a reader sees
// the old whole file or the new whole file. (A system crash right after the move can still lose
// the new file's name, since the folder itself is not flushed.)

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "velmor/base/result.hpp"

namespace velmor::platform {

// The one failure of its own that creating a temporary file has; every other is an errno value.
enum class TempFileErrc { too_many_collisions = 1 };
// Category of TempFileErrc; its message is "too many temporary files exist".
const std::error_category& temp_file_category();
inline std::error_code make_error_code(TempFileErrc e) {
  return {static_cast<int>(e), temp_file_category()};
}

// While a TempFile lives it holds an exclusive `flock` on its file, which tells the writes in
// progress (of any process) from what a killed writer left behind.
class TempFile {
 public:
  // Name: ".tmp" followed by 6 random letters or digits; a name that exists is drawn again.
  // After 65,536 collisions fails with "too many temporary files exist" (with the folder).
  static Result<TempFile, std::error_code> create_in(const std::filesystem::path& folder);

  // The same, also naming what was refused: for a creation error other than the collisions,
  // the path of the temporary file that could not be created; after too many collisions, none.
  struct CreateFailure {
    std::error_code error;
    std::filesystem::path tried;
  };
  static Result<TempFile, CreateFailure> create_naming_failure(const std::filesystem::path& folder);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  std::error_code write_all(std::span<const std::uint8_t> bytes);
  std::error_code sync();
  // Moves the file over `destination`, replacing it. After success the object owns nothing.
  std::error_code persist(const std::filesystem::path& destination);

 private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Removes from `folder` the temporary files that writers killed mid-write left there (one may
// hold a key): each `.tmp` + 6 letters or digits that is a regular file of this user, not a
// link, and whose lock no TempFile holds. A file that is empty and was made in the last few
// seconds is left too: its writer may be between creating and locking it. Returns how many were
// removed; what cannot be read or removed is passed over.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder);

// Flushes the entries of `folder` (a rename into it, say) to the disk.
std::error_code sync_folder(const std::filesystem::path& folder);

}  // namespace velmor::platform
