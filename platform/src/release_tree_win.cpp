// The install tree's file-system steps on Windows.
//
// Windows has no atomic exchange of two folders, so the exchange is two renames with a journal
// beside the tree: the journal names the tree, the incoming folder and a free name to move the
// old tree to; then the old tree moves aside and the incoming tree takes its place. Once both
// renames are done the journal goes, and the old tree takes the incoming folder's name. A
// process that ends between the renames leaves the install path empty for a moment; the next
// start (`staging_leftovers`, which the launch calls before it removes leftovers) reads the
// journal and completes the exchange, or rolls it back when the incoming tree is gone. Each
// rename and the journal's own replace are written through to the disk.

#include <fcntl.h>
#include <io.h>
#include <sodium.h>
#include <windows.h>

#include <cerrno>
#include <cwctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "release_archive.hpp"
#include "release_exchange_hooks.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/platform/release_tree.hpp"
#include "velmor/platform/temp_file.hpp"
#include "win32_text.hpp"

namespace velmor::platform {
namespace exchange_hooks {
namespace {
Hook g_hook = nullptr;
}  // namespace
void set_for_tests(Hook hook) {
  g_hook = hook;
}
}  // namespace exchange_hooks

namespace {

namespace fs = std::filesystem;
using exchange_hooks::Step;

constexpr std::wstring_view kJournalSuffix = L".exchange";
constexpr std::string_view kSuffixAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

void reached(Step step) {
  if (exchange_hooks::g_hook != nullptr) exchange_hooks::g_hook(step);
}

std::wstring random_suffix() {
  std::wstring out;
  for (int i = 0; i < 6; ++i)
    out.push_back(static_cast<wchar_t>(kSuffixAlphabet[randombytes_uniform(62)]));
  return out;
}

ClientError io_error(const std::string& what, DWORD code) {
  return ClientError::io(what, win32::error_code(code));
}

bool path_exists(const fs::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_staging_suffix(std::wstring_view text) {
  if (text.size() != 6) return false;
  for (wchar_t c : text) {
    if (c > 0x7f || kSuffixAlphabet.find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// Whether `name` is `tree` + the staging infix + 6 letters or digits.
bool is_staging_name_of(std::wstring_view name, std::wstring_view tree) {
  const std::wstring prefix = std::wstring(tree) + L".staging-";
  return name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix &&
         is_staging_suffix(name.substr(prefix.size()));
}

// A folder (not a link) of this user's.
bool is_own_folder(const fs::path& path) {
  win32::Handle folder(
      ::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.valid()) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(folder.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return false;
  }
  return (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         win32::owned_by_current_user(folder.get());
}

bool move_written_through(const fs::path& from, const fs::path& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

// The journal of an exchange: the three names, all in the tree's parent folder.
struct Journal {
  std::wstring tree;
  std::wstring incoming;
  std::wstring aside;
};

fs::path journal_path(const fs::path& parent, std::wstring_view tree) {
  return parent / (std::wstring(tree) + std::wstring(kJournalSuffix));
}

Status<> write_journal(const fs::path& parent, const Journal& journal) {
  const auto tree = win32::narrow(journal.tree);
  const auto incoming = win32::narrow(journal.incoming);
  const auto aside = win32::narrow(journal.aside);
  if (!tree || !incoming || !aside) return err(std::string("a folder name is not valid text"));
  const std::string text =
      nlohmann::json{{"tree", *tree}, {"incoming", *incoming}, {"aside", *aside}}.dump();
  auto temp = TempFile::create_in(parent);
  if (!temp)
    return err(ClientError::io("create the exchange journal in " + win32::path_text(parent),
                               temp.error()));
  if (auto e = temp->write_all(text_bytes(text))) {
    return err(ClientError::io("write the exchange journal", e));
  }
  if (auto e = temp->sync()) return err(ClientError::io("write the exchange journal", e));
  if (auto e = temp->persist(journal_path(parent, journal.tree))) {
    return err(ClientError::io("write the exchange journal", e));
  }
  return {};
}

std::optional<Journal> read_journal(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const auto parsed = nlohmann::json::parse(in, nullptr, false);
  if (!parsed.is_object() || parsed.size() != 3) return std::nullopt;
  Journal journal;
  for (auto [key, slot] :
       {std::pair{"tree", &journal.tree}, std::pair{"incoming", &journal.incoming},
        std::pair{"aside", &journal.aside}}) {
    const auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_string()) return std::nullopt;
    auto wide = win32::widen(it->get<std::string>());
    // Plain names of the same folder only: a journal cannot send a rename elsewhere.
    if (!wide || wide->empty() || wide->find_first_of(L"\\/:") != std::wstring::npos ||
        *wide == L"." || *wide == L"..") {
      return std::nullopt;
    }
    *slot = std::move(*wide);
  }
  return journal;
}

// Completes or rolls back the exchange that `journal` describes; true when nothing of it is
// left to do (the journal may go).
bool recover(const fs::path& parent, const Journal& journal) {
  const fs::path tree = parent / journal.tree;
  const fs::path incoming = parent / journal.incoming;
  const fs::path aside = parent / journal.aside;
  if (path_exists(tree)) {
    // Either nothing moved yet, or both renames are done: the tree at the install path is whole.
    return true;
  }
  // Between the two renames. The incoming tree was synced before the journal was written, so
  // the exchange is completed; without it, the old tree goes back.
  if (path_exists(incoming) && move_written_through(incoming, tree)) return true;
  if (path_exists(aside) && move_written_through(aside, tree)) return true;
  return false;
}

void recover_exchanges(const fs::path& parent, std::wstring_view tree) {
  const fs::path file = journal_path(parent, tree);
  if (!path_exists(file)) return;
  const auto journal = read_journal(file);
  if (!journal || journal->tree != tree) return;  // not ours to act on
  if (recover(parent, *journal)) ::DeleteFileW(file.c_str());
}

// The folder's own name and its parent, for a root given with or without a trailing separator.
std::pair<fs::path, fs::path> parent_and_name(const fs::path& root) {
  const fs::path normal = root.lexically_normal();
  if (normal.has_filename()) return {normal.parent_path(), normal.filename()};
  return {normal.parent_path().parent_path(), normal.parent_path().filename()};
}

Status<> remove_entry_tree(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return err(io_error("remove " + win32::path_text(path), code));
  }
  // A read-only file cannot be deleted; the owner may clear the attribute.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (folder && !link) {
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW((path / L"*").c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
      Status<> failure;
      do {
        const std::wstring_view name(found.cFileName);
        if (name == L"." || name == L"..") continue;
        if (auto removed = remove_entry_tree(path / name); !removed && failure) {
          failure = std::move(removed);
        }
      } while (::FindNextFileW(search, &found));
      ::FindClose(search);
      if (!failure) return failure;
    }
  }
  // A link is removed itself, never what it leads to.
  const BOOL removed = folder ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  if (!removed) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return err(io_error("remove " + win32::path_text(path), code));
  }
  return {};
}

}  // namespace

Result<fs::path> create_staging_folder(const fs::path& root) {
  const auto [parent, name] = parent_and_name(root);
  auto descriptor = win32::owner_only_descriptor(true);
  if (!descriptor)
    return err(
        io_error("create the staging folder beside " + win32::path_text(root), ::GetLastError()));
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor.get();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path staging = parent / (name.native() + L".staging-" + random_suffix());
    if (::CreateDirectoryW(staging.c_str(), &security)) return staging;
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) {
      return err(io_error("create the staging folder beside " + win32::path_text(root), code));
    }
  }
  return err(
      io_error("create the staging folder beside " + win32::path_text(root), ERROR_ALREADY_EXISTS));
}

std::vector<fs::path> staging_leftovers(const fs::path& root) {
  std::vector<fs::path> out;
  const auto [parent, name] = parent_and_name(root);
  if (name.empty()) return out;
  // An exchange that a crash cut short is finished first: until then a folder of the staging
  // pattern may be the only copy of the old tree.
  recover_exchanges(parent, name.native());
  WIN32_FIND_DATAW found{};
  const fs::path pattern = parent / (name.native() + L".staging-*");
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return out;
  do {
    const std::wstring_view entry(found.cFileName);
    if (!is_staging_name_of(entry, name.native())) continue;
    const fs::path path = parent / entry;
    if (is_own_folder(path)) out.push_back(path);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return out;
}

Status<> remove_tree(const fs::path& folder) {
  return remove_entry_tree(folder);
}

Result<ScopedFd> create_unnamed_file(const fs::path& folder) {
  // Windows has no file without a name; this one is deleted by the system when its last handle
  // closes, also when the process is killed, and no one else may open it meanwhile.
  auto descriptor = win32::owner_only_descriptor(false);
  if (!descriptor)
    return err(io_error("create a download file in " + win32::path_text(folder), ::GetLastError()));
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor.get();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path path = folder / (L".download-" + random_suffix());
    win32::Handle file(::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, &security, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file.valid()) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      return err(io_error("create a download file in " + win32::path_text(folder), code));
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDWR | _O_BINARY);
    if (fd < 0)
      return err(ClientError::io("create a download file in " + win32::path_text(folder), errno));
    (void)file.release();
    return ScopedFd(fd);
  }
  return err(io_error("create a download file in " + win32::path_text(folder), ERROR_FILE_EXISTS));
}

Status<> append_to_file(int fd, std::span<const std::uint8_t> bytes) {
  const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(file, bytes.data(), want, &wrote, nullptr)) {
      return err(io_error("write the download file", ::GetLastError()));
    }
    bytes = bytes.subspan(wrote);
  }
  return {};
}

Status<> sync_tree(const fs::path& folder) {
  // Files are flushed one by one; folders have no flush of their own on Windows (the renames
  // that follow are written through).
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return err(ClientError::io("list " + win32::path_text(folder), ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return err(ClientError::io("list " + win32::path_text(folder), ec));
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    win32::Handle file(::CreateFileW(
        it->path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
      return err(io_error("open " + win32::path_text(it->path()) + " for sync", ::GetLastError()));
    }
    if (!::FlushFileBuffers(file.get())) {
      return err(io_error("sync " + win32::path_text(it->path()), ::GetLastError()));
    }
  }
  if (ec) return err(ClientError::io("list " + win32::path_text(folder), ec));
  return {};
}

Status<> exchange_folders(const fs::path& a, const fs::path& b) {
  const auto [parent_a, name_a] = parent_and_name(a);
  const auto [parent, name_b] = parent_and_name(b);
  if (parent_a != parent)
    return err(std::string("the two folders of an exchange must share a parent"));
  // The journal is named after the tree whose staging folder the other one is, so that the
  // next start's look at the tree finds it.
  const bool a_is_tree = is_staging_name_of(name_b.native(), name_a.native());
  Journal journal;
  journal.tree = a_is_tree ? name_a.native() : name_b.native();
  journal.incoming = a_is_tree ? name_b.native() : name_a.native();
  const fs::path tree = parent / journal.tree;
  const fs::path incoming = parent / journal.incoming;
  if (!path_exists(tree) || !path_exists(incoming)) {
    return err("exchange " + win32::path_text(a) + " and " + win32::path_text(b) +
               ": a folder is missing");
  }
  // A free name for the old tree, of the staging pattern, so that a leftover is found.
  for (int attempt = 0; attempt < 100 && journal.aside.empty(); ++attempt) {
    std::wstring candidate = journal.tree + L".staging-" + random_suffix();
    if (!path_exists(parent / candidate)) journal.aside = std::move(candidate);
  }
  if (journal.aside.empty()) return err(std::string("no free name for the old tree"));
  const fs::path aside = parent / journal.aside;

  VELMOR_RETURN_IF_ERROR(write_journal(parent, journal));
  reached(Step::journal_written);
  const fs::path journal_file = journal_path(parent, journal.tree);
  if (!move_written_through(tree, aside)) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(journal_file.c_str());
    return err(io_error("exchange " + win32::path_text(a) + " and " + win32::path_text(b), code));
  }
  reached(Step::tree_moved_aside);
  if (!move_written_through(incoming, tree)) {
    const DWORD code = ::GetLastError();
    // The old tree goes back; if even that fails, the journal stays for the next start.
    if (move_written_through(aside, tree)) ::DeleteFileW(journal_file.c_str());
    return err(io_error("exchange " + win32::path_text(a) + " and " + win32::path_text(b), code));
  }
  reached(Step::incoming_in_place);
  ::DeleteFileW(journal_file.c_str());
  // The old tree takes the incoming folder's name, as a true exchange would leave it. If that
  // fails it stays under its staging name, which the next start removes.
  (void)move_written_through(aside, incoming);
  return {};
}

namespace release_archive {

// A name that Windows would read as something else: a separator or a drive or stream (`\`,
// `:`), a character no file name may hold, a trailing dot or blank (which the system drops, so
// that two names would meet), or a device (CON, NUL, COM1, ... with any extension).
bool name_allowed(std::string_view name) {
  const auto wide = win32::widen(name);
  if (!wide || wide->empty()) return false;
  for (const wchar_t c : *wide) {
    if (c < 0x20 || std::wstring_view(L"\\:*?\"<>|").find(c) != std::wstring_view::npos) {
      return false;
    }
  }
  if (wide->back() == L'.' || wide->back() == L' ') return false;
  std::wstring stem = wide->substr(0, wide->find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  for (auto& c : stem) c = static_cast<wchar_t>(::towupper(c));
  static constexpr std::wstring_view kDevices[] = {L"CON", L"PRN",    L"AUX",
                                                   L"NUL", L"CONIN$", L"CONOUT$"};
  for (const auto device : kDevices) {
    if (stem == device) return false;
  }
  return !((stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT")) &&
            stem[3] >= L'0' && stem[3] <= L'9'));
}

Status<> rewind(int fd) {
  if (::_lseeki64(fd, 0, SEEK_SET) != 0) {
    return err(ClientError::io("rewind the release archive", errno));
  }
  return {};
}

void place(archive_entry* entry, const fs::path& destination, std::string_view member) {
  // The checked names are valid UTF-8; the writer takes the wide form, as the system does.
  std::wstring relative = win32::widen(member).value_or(std::wstring());
  for (auto& c : relative) {
    if (c == L'/') c = L'\\';
  }
  archive_entry_copy_pathname_w(entry, (destination / relative).c_str());
}

Status<> finish(const fs::path&) {
  return {};  // folders have no mode bits here; the staging folder's descriptor covers the tree
}

}  // namespace release_archive

}  // namespace velmor::platform
