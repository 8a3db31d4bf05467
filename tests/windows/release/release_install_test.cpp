// The install step under Wine: a release archive (gzip-compressed tar, made here by libarchive's
// writer) is unpacked into `<tree>.staging-XXXXXX` beside the install tree and the two folders
// are exchanged, so the tree's path holds the release and nothing is left beside it; from memory
// and from an unnamed download file; and what a release must never carry refuses the whole
// archive and leaves the tree as it was.

#include <archive.h>
#include <archive_entry.h>
#include <windows.h>
// After <windows.h>:
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "velmor/app/updater/release_install.hpp"
#include "velmor/platform/release_tree.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

// Packs lists of entries into archives in memory, installs them over a small old tree and compares
// the folder afterwards. Each test gets its own base folder, so whatever appears next to the tree
// comes from that test. Accepted archives end in expect_new_tree, refused ones in expect_old_tree,
// which also checks that no staging folder remains. The refusal cases add one bad entry to an
// otherwise good release, so that entry alone explains the refusal.
struct Entry {
  // The defaults make {"a", "x"} a regular file with mode 0644; folders and links have to give
  // their type.
  Entry(std::string path, std::string content, unsigned type = AE_IFREG, unsigned mode = 0644,
        std::string link = {})
      : path(std::move(path)),
        content(std::move(content)),
        type(type),
        mode(mode),
        link(std::move(link)) {}
  std::string path;
  std::string content;
  unsigned type;
  unsigned mode;
  std::string link;  // a symbolic link's target
};

std::vector<std::uint8_t> tar_gz(const std::vector<Entry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                 archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t used = 0;
  // The writer keeps pointers to this buffer and to `used`, so `out` must not be resized before
  // the close. The whole compressed archive has to fit in the 1 MiB set aside above.
  archive_write_open_memory(writer.get(), out.data(), out.size(), &used);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    archive_entry_set_perm(entry.get(), e.mode);
    if (!e.link.empty()) archive_entry_set_symlink(entry.get(), e.link.c_str());
    // A tar header comes before the data and states its length, so the size must be set before the
    // header is written.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
    archive_write_header(writer.get(), entry.get());
    if (!e.content.empty()) archive_write_data(writer.get(), e.content.data(), e.content.size());
  }
  // Closing flushes what the gzip filter still holds and writes the end of the archive. Only then
  // is `used` the final length to cut the buffer to.
  archive_write_close(writer.get());
  out.resize(used);
  return out;
}

// A missing file reads as an empty string, which fails against the non-empty texts expected here.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in `folder`'s parent that begin with `folder`'s own name.
std::vector<std::string> beside(const fs::path& folder) {
  std::vector<std::string> out;
  const std::wstring prefix = folder.filename().native();
  for (const auto& e : fs::directory_iterator(folder.parent_path())) {
    const std::wstring name = e.path().filename().native();
    // True only for a match at position 0: "Velmorix" finds both itself and "Velmorix.staging-"
    // with its suffix.
    if (name.rfind(prefix, 0) == 0) out.emplace_back(e.path().filename().string());
  }
  return out;
}

class ReleaseInstallWin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at once apart, and the counter the tests within
    // one program.
    base_ =
        fs::temp_directory_path() / (L"velmor-release-" + std::to_wstring(::GetCurrentProcessId()) +
                                     L"-" + std::to_wstring(++counter_));
    root_ = base_ / L"Velmorix";
    fs::create_directories(root_ / "binaries");
    // The release has no entry of this name, so finding it in the new tree proves that the install
    // carried it over.
    std::ofstream(root_ / "velmor-install-root") << "";
    std::ofstream(root_ / "velmor-app.exe", std::ios::binary) << "old program";
    std::ofstream(root_ / "binaries" / "old.txt") << "old";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  const std::vector<Entry> release_ = {
      {"./", "", AE_IFDIR, 0755},
      {"./velmor-app.exe", "new program", AE_IFREG, 0755},
      {"./velmor-client.exe", "new adapter", AE_IFREG, 0755},
      {"./resources/", "", AE_IFDIR, 0755},
      {"./resources/gr\xC3\xBC\xC3\x9F.txt", "unicode name", AE_IFREG, 0644},
  };

  void expect_new_tree() {
    EXPECT_EQ(read(root_ / "velmor-app.exe"), "new program");
    EXPECT_EQ(read(root_ / "velmor-client.exe"), "new adapter");
    // The archive holds this name as UTF-8, where C3 BC is U+00FC and C3 9F is U+00DF. Reading the
    // bytes in another code page would give a different file name.
    EXPECT_EQ(read(root_ / "resources" / L"gr\u00fc\u00df.txt"), "unicode name");
    EXPECT_TRUE(fs::is_regular_file(root_ / "velmor-install-root")) << "the marker is carried on";
    // Only the old tree has this folder, so unpacking over the old files instead of exchanging the
    // folders would fail here.
    EXPECT_FALSE(fs::exists(root_ / "binaries")) << "nothing of the old tree stays";
  }

  void expect_old_tree() {
    EXPECT_EQ(read(root_ / "velmor-app.exe"), "old program");
    EXPECT_EQ(read(root_ / "binaries" / "old.txt"), "old");
    EXPECT_EQ(beside(root_), std::vector<std::string>{"Velmorix"});
  }

  static inline int counter_ = 0;
  fs::path base_;
  fs::path root_;
};

TEST_F(ReleaseInstallWin, AnArchiveInMemoryIsUnpackedBesideTheTreeAndExchangedWithIt) {
  std::vector<fs::path> staged;
  ReleaseInstallOptions options;
  bool before_exit_ran = false;
  options.before_exit = [&] { before_exit_ran = true; };
  options.at_stage = [&](InstallStage stage) {
    // Looks only at this stage, because after the exchange the staging name holds the old tree
    // instead.
    if (stage != InstallStage::unpacked) return;
    // The release is whole in a staging folder beside the tree before the exchange.
    for (const auto& name : beside(root_)) {
      if (name != "Velmorix") staged.push_back(base_ / name);
    }
  };
  const auto installed = install_release_archive(tar_gz(release_), root_, options);
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].filename().string().rfind("Velmorix.staging-", 0), 0u);
  // The prefix has 17 characters and the suffix 6, so the whole name has 23.
  EXPECT_EQ(staged[0].filename().string().size(), std::string("Velmorix.staging-").size() + 6);
  EXPECT_TRUE(before_exit_ran);
  expect_new_tree();
  // The old tree is under the staging name now, and goes at the next start.
  remove_install_leftovers(root_);
  EXPECT_EQ(beside(root_), std::vector<std::string>{"Velmorix"});
}

TEST_F(ReleaseInstallWin, AnArchiveInADownloadFileIsInstalledFromItsStart) {
  auto file = platform::create_unnamed_file(base_);
  ASSERT_TRUE(file) << file.error().message();
  const auto bytes = tar_gz(release_);
  ASSERT_TRUE(platform::append_to_file(file->get(), bytes));
  // The handle that was just written through is passed on without a rewind, so the install itself
  // has to begin at offset 0.
  const auto installed = install_release_archive_file(file->get(), root_, {});
  ASSERT_TRUE(installed) << installed.error().message();
  expect_new_tree();
}

TEST_F(ReleaseInstallWin, WhatAReleaseMustNotCarryRefusesTheWholeArchive) {
  // `text` is searched for within the error message, so a case may give the full message or just
  // the telling part.
  struct Case {
    const char* what;
    Entry entry;
    const char* text;
  };
  // Several of these names are harmful only by Windows' rules. `C:outside.txt` is relative to a
  // drive's current folder, a colon after a file name opens an alternate stream, and `con` stays a
  // device even with an extension. Win32 drops a trailing dot, so `velmor-app.exe.` would land on
  // the program itself. The mode 04755 is 0755 plus the set-user-ID bit 04000.
  const Case cases[] = {
      {"a way up",
       {"../outside.txt", "x"},
       "the release archive holds an unsafe path: ../outside.txt"},
      {"a way up with Windows' separator", {"a\\..\\..\\outside.txt", "x"}, "unsafe path"},
      {"a drive", {"C:outside.txt", "x"}, "unsafe path"},
      {"a stream", {"velmor-app.exe:hidden", "x"}, "unsafe path"},
      {"a device", {"resources/con.txt", "x"}, "unsafe path"},
      {"a trailing dot", {"velmor-app.exe.", "x"}, "unsafe path"},
      {"an absolute path", {"/etc/outside.txt", "x"}, "unsafe path"},
      {"a link", {"link", "", AE_IFLNK, 0777, "C:\\Windows"}, "neither a file nor a folder"},
      {"a set-id file", {"setid", "x", AE_IFREG, 04755}, "set-id"},
  };
  for (const auto& c : cases) {
    std::vector<Entry> entries = release_;
    entries.push_back(c.entry);
    const auto installed = install_release_archive(tar_gz(entries), root_, {});
    ASSERT_FALSE(installed) << c.what;
    EXPECT_NE(installed.error().message().find(c.text), std::string::npos)
        << c.what << ": " << installed.error().message();
    // The cases share one tree, so each refusal must leave it untouched for the next one.
    expect_old_tree();
  }
  ReleaseInstallOptions small;
  // The first file, "new program", has 11 bytes and so passes this cap by itself.
  small.max_total_bytes = 10;
  const auto too_big = install_release_archive(tar_gz(release_), root_, small);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "the release archive unpacks to more than its size cap");
  expect_old_tree();
}

TEST_F(ReleaseInstallWin, AReleaseWithoutTheWindowsProgramIsRefused) {
  // The archive is well formed and its path is acceptable; only the missing `.exe` name can cause
  // the refusal.
  const auto installed = install_release_archive(
      tar_gz({{"./velmor-app", "a Linux program", AE_IFREG, 0755}}), root_, {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "The release archive has no velmor-app.exe at its top level.");
  expect_old_tree();
}

}  // namespace
}  // namespace velmor::app
