#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/platform/temp_file.hpp"

namespace velmor::platform {
namespace {

constexpr int kMaxAttempts = 65536;
constexpr int kReseedBeforeAttempt = 4;
// How long an empty temporary file counts as a write that is just starting.
constexpr auto kJustMade = std::chrono::seconds(5);
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

class TempFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmor.temp_file"; }
  std::string message(int) const override { return "too many temporary files exist"; }
};

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  randombytes_buf(&seed, sizeof seed);
  return seed;
}

std::string draw_name(std::mt19937_64& gen) {
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(gen)];
  return name;
}

}  // namespace

const std::error_category& temp_file_category() {
  static const TempFileCategory category;
  return category;
}

Result<TempFile, std::error_code> TempFile::create_in(const std::filesystem::path& folder) {
  auto created = create_naming_failure(folder);
  if (!created) return err(created.error().error);
  return std::move(*created);
}

Result<TempFile, TempFile::CreateFailure> TempFile::create_naming_failure(
    const std::filesystem::path& folder) {
  // Names only need to make collisions rare (a collision is retried), but a run of them hints at
  // a generator that repeats itself, so it is reseeded from the system's source once.
  std::mt19937_64 gen(random_seed());
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt == kReseedBeforeAttempt) gen.seed(random_seed());
    std::filesystem::path path = folder / draw_name(gen);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Marks the write as in progress for remove_stale_temp_files of any process; it may hold
      // the lock for a moment while it looks, so this waits for it rather than failing.
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      // The umask may have taken bits away from 0600; the owner needs exactly read and write.
      if (::fchmod(fd, 0600) != 0) {
        const std::error_code ec = last_error();
        ::close(fd);
        ::unlink(path.c_str());
        return err(CreateFailure{ec, std::move(path)});
      }
      return TempFile(fd, std::move(path));
    }
    if (errno != EEXIST && errno != EADDRINUSE) return err(CreateFailure{last_error(), path});
  }
  return err(CreateFailure{make_error_code(TempFileErrc::too_many_collisions), {}});
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  other.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::error_code TempFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code TempFile::sync() {
  if (::fsync(fd_) != 0) return last_error();
  return {};
}

std::error_code TempFile::persist(const std::filesystem::path& destination) {
  if (::rename(path_.c_str(), destination.c_str()) != 0) return last_error();
  path_.clear();
  ::close(fd_);
  fd_ = -1;
  return {};
}

namespace {

bool is_temp_file_name(std::string_view name) {
  if (name.size() != 10 || name.substr(0, 4) != ".tmp") return false;
  return name.substr(4).find_first_not_of(kAlphabet) == std::string_view::npos;
}

}  // namespace

std::size_t remove_stale_temp_files(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int dir_fd = ::dirfd(dir);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!is_temp_file_name(name)) continue;
    const int raw = ::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (raw < 0) continue;
    struct stat st {};
    const bool candidate = ::fstat(raw, &st) == 0 && S_ISREG(st.st_mode) &&
                           st.st_uid == ::geteuid() && ::flock(raw, LOCK_EX | LOCK_NB) == 0;
    const bool just_made =
        st.st_size == 0 &&
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) <
            kJustMade;
    // The name must still lead to the file that was locked: a writer that finished meanwhile
    // moved it away, and its name may even have been drawn again.
    struct stat now {};
    if (candidate && !just_made &&
        ::fstatat(dir_fd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
        ::unlinkat(dir_fd, entry->d_name, 0) == 0) {
      ++removed;
    }
    ::close(raw);
  }
  ::closedir(dir);
  return removed;
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code failure;
  if (::fsync(fd) != 0) failure = last_error();
  ::close(fd);
  return failure;
}

}  // namespace velmor::platform
