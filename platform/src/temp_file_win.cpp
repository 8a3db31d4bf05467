// Temporary files on Windows. A temporary file is created and opened in one step (CREATE_NEW),
// with the temporary attribute and an access list for the user alone, and its handle is kept as
// a C run-time descriptor. The handle shares reading, writing and deletion, so that the move
// over the destination and a reader of the destination are never refused because of it.
//
// A write in progress is told from a killed writer's leftover by the handle itself: while the
// writer's handle is open, no one can open the file without sharing it, and an exclusive open
// of a leftover succeeds.

#include <fcntl.h>
#include <io.h>
#include <sodium.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/platform/temp_file.hpp"
#include "win32_text.hpp"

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

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool set_temporary_attribute(HANDLE file, bool temporary) {
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info)) return false;
  if (temporary) {
    info.FileAttributes |= FILE_ATTRIBUTE_TEMPORARY;
  } else {
    info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_TEMPORARY);
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  }
  return ::SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info) != 0;
}

// Deletes the file behind an open handle (opened with DELETE access), whatever name leads to it
// now.
bool delete_by_handle(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Renames the file behind `file` over `destination` with POSIX semantics: the destination is
// replaced even while a reader holds it open (with delete sharing, as every open of this layer
// does), and that reader goes on reading the old file. Windows 10 and later on NTFS.
bool replace_posix_style(HANDLE file, const std::filesystem::path& destination) {
  constexpr DWORD kReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
  constexpr DWORD kPosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
  // A full path: a bare name would be taken as one in the file's own folder.
  std::error_code ec;
  const std::wstring name = std::filesystem::absolute(destination, ec).native();
  if (ec) return false;
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  const DWORD flags = kReplaceIfExists | kPosixSemantics;
  std::memcpy(buffer.data(), &flags, sizeof flags);  // the union's Flags member, at offset 0
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  // FileRenameInfoEx (22), which the headers declare only for newer targets than this build's.
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  if (!::SetFileInformationByHandle(file, kRenameInfoEx, info, static_cast<DWORD>(buffer.size()))) {
    return false;
  }
  // The bytes were flushed before; this pushes the file's new name after them where the file
  // system does so. The move has happened either way, so a failure here changes nothing.
  (void)::FlushFileBuffers(file);
  return true;
}

// Where a POSIX-style rename is not offered, MoveFileExW replaces the destination, but not while
// another handle has it open; readers hold a record for a moment only, so the move is tried
// again for about a second before it fails.
bool replace_with_retries(const std::filesystem::path& from, const std::filesystem::path& to) {
  constexpr int kAttempts = 60;
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD code = ::GetLastError();
    // A folder in the destination's place refuses the same way, for good.
    const DWORD attributes = ::GetFileAttributesW(to.c_str());
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || folder ||
        attempt == kAttempts) {
      ::SetLastError(code);
      return false;
    }
    ::Sleep(attempt < 10 ? 1 : 20);
  }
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
  auto descriptor = win32::owner_only_descriptor(false);
  if (!descriptor) return err(CreateFailure{win32::last_error_code(), {}});
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor.get();
  security.bInheritHandle = FALSE;
  // Names only need to make collisions rare (a collision is retried), but a run of them hints at
  // a generator that repeats itself, so it is reseeded from the system's source once.
  std::mt19937_64 gen(random_seed());
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt == kReseedBeforeAttempt) gen.seed(random_seed());
    std::filesystem::path path = folder / draw_name(gen);
    win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     &security, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (file.valid()) {
      const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDWR | _O_BINARY);
      if (fd < 0) {
        const std::error_code ec(errno, std::generic_category());
        delete_by_handle(file.get());
        return err(CreateFailure{ec, std::move(path)});
      }
      (void)file.release();  // the descriptor owns it now
      return TempFile(fd, std::move(path));
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      return err(CreateFailure{win32::error_code(code), path});
    }
  }
  return err(CreateFailure{make_error_code(TempFileErrc::too_many_collisions), {}});
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  other.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ < 0) return;
  // Deleted through the handle, so that a file that meanwhile took the name is never touched.
  if (!path_.empty() && !delete_by_handle(handle_of(fd_))) ::DeleteFileW(path_.c_str());
  ::_close(fd_);
}

std::error_code TempFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(handle_of(fd_), bytes.data(), want, &wrote, nullptr)) {
      return win32::last_error_code();
    }
    bytes = bytes.subspan(wrote);
  }
  return {};
}

std::error_code TempFile::sync() {
  if (!::FlushFileBuffers(handle_of(fd_))) return win32::last_error_code();
  return {};
}

std::error_code TempFile::persist(const std::filesystem::path& destination) {
  HANDLE file = handle_of(fd_);
  // The destination is a file to keep, so it loses the temporary attribute first; a failed
  // move puts it back on what stays a temporary file.
  if (!set_temporary_attribute(file, false)) return win32::last_error_code();
  if (!replace_posix_style(file, destination) && !replace_with_retries(path_, destination)) {
    const std::error_code failure = win32::last_error_code();
    set_temporary_attribute(file, true);
    return failure;
  }
  path_.clear();
  ::_close(fd_);
  fd_ = -1;
  return {};
}

namespace {

bool is_temp_file_name(std::wstring_view name) {
  if (name.size() != 10 || name.substr(0, 4) != L".tmp") return false;
  for (wchar_t c : name.substr(4)) {
    if (c > 0x7f || kAlphabet.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

std::chrono::system_clock::time_point to_time_point(const FILETIME& t) {
  // FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is 11,644,473,600 s later.
  ULARGE_INTEGER ticks{};
  ticks.LowPart = t.dwLowDateTime;
  ticks.HighPart = t.dwHighDateTime;
  const auto since_1601 = std::chrono::microseconds(ticks.QuadPart / 10);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          since_1601 - std::chrono::seconds(11644473600LL)));
}

}  // namespace

std::size_t remove_stale_temp_files(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW found{};
  const std::filesystem::path pattern = folder / L".tmp??????";
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return 0;
  std::size_t removed = 0;
  do {
    const std::wstring_view name(found.cFileName);
    if (!is_temp_file_name(name)) continue;
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      continue;
    }
    // Not shared at all: refused while a writer's handle is open.
    win32::Handle file(::CreateFileW((folder / name).c_str(),
                                     DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) continue;
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard)) {
      continue;
    }
    if ((basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        ::GetFileType(file.get()) != FILE_TYPE_DISK || !win32::owned_by_current_user(file.get())) {
      continue;
    }
    FILETIME written{};
    written.dwLowDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart & 0xffffffffu);
    written.dwHighDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart >> 32);
    // Creating and opening are one step here, so an empty file without a handle is a leftover
    // already; the grace period is kept so both systems sweep alike.
    const bool just_made = standard.EndOfFile.QuadPart == 0 &&
                           std::chrono::system_clock::now() - to_time_point(written) < kJustMade;
    if (!just_made && delete_by_handle(file.get())) ++removed;
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return removed;
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  // The folder's entries need no flush of their own: each move into it was written through
  // (MOVEFILE_WRITE_THROUGH), and Windows offers no flush of a folder. What is left is to fail
  // as the other systems do when the folder is not there.
  win32::Handle dir(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return win32::last_error_code();
  return {};
}

}  // namespace velmor::platform
