// Temporary files and the atomic replace, secret reads and appends, on a real NTFS-like folder.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/platform/append_file.hpp"
#include "velmor/platform/path_bytes.hpp"
#include "velmor/platform/secret_file.hpp"
#include "velmor/platform/temp_file.hpp"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathBytes, NamesBecomeUtf8AndAnUnpairedSurrogateStaysInvalid) {
  struct Row {
    std::wstring name;
    std::string bytes;
  };
  // A proper pair is joined: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four
  // bytes. A lone surrogate is written as three bytes of its own, such as ED A0 80 for 0xD800,
  // which valid UTF-8 does not allow. The literal before "b" is split because the b would
  // otherwise be read as another hex digit of the escape.
  const Row rows[] = {
      {L"C:\\Users\\a\\export.json", "C:\\Users\\a\\export.json"},
      {L"caf\u00e9", "caf\xC3\xA9"},
      {L"\u20ac", "\xE2\x82\xAC"},
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},  // U+1F600
      {std::wstring{L'a', wchar_t(0xD800), L'b'},
       "a\xED\xA0\x80"
       "b"},
      {std::wstring{wchar_t(0xDC00)}, "\xED\xB0\x80"},
      {std::wstring{L'x', wchar_t(0xDBFF)}, "x\xED\xAF\xBF"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(path_bytes(fs::path(row.name)), row.bytes);
  }
}

std::string read_all(const fs::path& path) {
  // Binary mode, so that line ends are compared as they are on disk.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_atomically(const fs::path& destination, std::string_view text) {
  // The temporary file is made in the destination's own folder, so the final move stays within one
  // volume.
  auto temp = TempFile::create_in(destination.parent_path());
  ASSERT_TRUE(temp) << temp.error().message();
  // The write, the sync and the move each return an error, so a false result is the good one. The
  // sync comes before the move so that the contents are flushed before they take the destination's
  // name.
  ASSERT_FALSE(temp->write_all(text_bytes(text)));
  ASSERT_FALSE(temp->sync());
  const auto moved = temp->persist(destination);
  ASSERT_FALSE(moved) << moved.message() << " " << moved.value();
}

std::vector<fs::path> temp_files_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().native().starts_with(L".tmp")) found.push_back(e.path());
  }
  return found;
}

TEST(TempFile, ItIsNamedLikeATemporaryFileAndGoesWhenDropped) {
  testing::TempFolder dir;
  fs::path made;
  {
    auto temp = TempFile::create_in(dir.path());
    ASSERT_TRUE(temp);
    // The path is copied out because the object is gone when the check after the block runs.
    made = temp->path();
    const std::wstring name = made.filename().native();
    // Four characters of ".tmp" and six more.
    ASSERT_EQ(name.size(), 10u);
    EXPECT_EQ(name.substr(0, 4), L".tmp");
    EXPECT_TRUE(fs::exists(made));
  }
  EXPECT_FALSE(fs::exists(made));
}

// (Windows keeps the temporary attribute that the file is made with and that the move takes
// off; Wine stores no such attribute, so it is not checked here.)
TEST(TempFile, PersistReplacesTheDestinationAndDropsTheTemporaryAttribute) {
  testing::TempFolder dir;
  const fs::path destination = dir.path() / "client_credentials.json";
  write_atomically(destination, "old");
  write_atomically(destination, "new contents");
  EXPECT_EQ(read_all(destination), "new contents");
  EXPECT_EQ(::GetFileAttributesW(destination.c_str()) & FILE_ATTRIBUTE_TEMPORARY, 0u);
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST(TempFile, AFailedMoveLeavesTheOldFileAndNoTemporaryFileOnceDropped) {
  testing::TempFolder dir;
  const fs::path destination = dir.path() / "target";
  fs::create_directory(destination);  // a folder cannot be replaced by a file
  {
    auto temp = TempFile::create_in(dir.path());
    ASSERT_TRUE(temp);
    ASSERT_FALSE(temp->write_all(text_bytes("x")));
    // True here means that the move failed. The temporary file then still belongs to `temp`, whose
    // end removes it.
    EXPECT_TRUE(temp->persist(destination));
  }
  EXPECT_TRUE(fs::is_directory(destination));
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST(TempFile, AReaderSeesTheOldWholeFileOrTheNewWholeFileNeverAMix) {
  testing::TempFolder dir;
  const fs::path destination = dir.path() / "record";
  // The two texts differ in letter and in length, so a mixture or a file cut short matches
  // neither.
  const std::string a(200000, 'a');
  const std::string b(70000, 'b');
  write_atomically(destination, a);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> mixed{0};
  std::atomic<int> failed{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto read = read_secret_file(destination);
      // An absent file counts as a failure just as an error does: the replace must leave no moment
      // at which the name leads nowhere.
      if (!read || !*read) {
        ++failed;
        continue;
      }
      const std::string_view text = (*read)->view();
      if (text != a && text != b) ++mixed;
      ++reads;
      std::this_thread::yield();
    }
  });
  // The file starts as `a` and even rounds write `b`, so every round really changes the contents.
  for (int i = 0; i < 100; ++i) write_atomically(destination, i % 2 == 0 ? b : a);
  // The reader has had its turns in between too.
  while (reads.load() < 50) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

TEST(TempFile, TheSweepRemovesAKilledWritersFileButNotOneInUse) {
  testing::TempFolder dir;
  // `live` keeps its handle open during the sweep, and that is what has to protect its file.
  auto live = TempFile::create_in(dir.path());
  ASSERT_TRUE(live);
  ASSERT_FALSE(live->write_all(text_bytes("in progress")));
  // What a killed writer leaves: a file of the pattern that no handle holds.
  const fs::path stale = dir.path() / ".tmpAbC123";
  // The stream is a temporary object and closes at the end of the statement, so no handle is left
  // on the file.
  std::ofstream(stale, std::ios::binary) << "secret key";
  // Five characters follow ".tmp" here where the pattern has six, so the sweep must leave the file
  // alone.
  const fs::path other = dir.path() / ".tmpAbC12";  // not the pattern
  std::ofstream(other, std::ios::binary) << "x";
  EXPECT_EQ(remove_stale_temp_files(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_TRUE(fs::exists(other));
}

TEST(SecretFile, ReadsTheBytesRefusesAFolderAndTellsAMissingFile) {
  testing::TempFolder dir;
  const fs::path file = dir.path() / "key";
  // The length is given because the text holds a zero byte, at which a plain C string would end
  // after "abc".
  std::ofstream(file, std::ios::binary) << std::string("abc\0def", 7);
  auto read = read_secret_file(file);
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->view(), std::string_view("abc\0def", 7));

  // A file longer than the limit is cut to it, not refused: of the 7 bytes the first 2 come back.
  auto cut = read_secret_file(file, {.max_bytes = 2});
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ((*cut)->view(), "ab");

  // There are two layers: the outer result says that nothing went wrong, the inner one is empty
  // because there is no file. A missing parent folder gives the same answer.
  auto none = read_secret_file(dir.path() / "absent");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto no_folder = read_secret_file(dir.path() / "absent-folder" / "file");
  ASSERT_TRUE(no_folder);
  EXPECT_FALSE(*no_folder);

  auto folder = read_secret_file(dir.path());
  ASSERT_FALSE(folder);
  // A folder is reported at the read step, unlike in `append_to_file`, which reports it at the
  // open step.
  EXPECT_EQ(folder.error().step, SecretFileError::Step::read);
  EXPECT_EQ(folder.error().code, std::error_code(EISDIR, std::generic_category()));
}

TEST(SecretFile, ALinkIsRefusedWhenAskedAndFollowedOtherwise) {
  testing::TempFolder dir;
  const fs::path target = dir.path() / "target";
  std::ofstream(target, std::ios::binary) << "through the link";
  const fs::path link = dir.path() / "link";
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this user may not make links (error " << ::GetLastError() << ")";
  }
  // Wine answers success and makes nothing.
  if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "the system made no link";
  }
  // With `refuse_symlink` the link fails at the open step with ELOOP, so its target is not read.
  auto refused = read_secret_file(link, {.refuse_symlink = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, SecretFileError::Step::open);
  EXPECT_EQ(refused.error().code, std::error_code(ELOOP, std::generic_category()));
  auto followed = read_secret_file(link);
  ASSERT_TRUE(followed && *followed);
  EXPECT_EQ((*followed)->view(), "through the link");

  // Appending refuses a link without being asked to. A value in the result is the failure, and the
  // target's text must be unchanged afterwards.
  auto appended = append_to_file(link, text_bytes("x"));
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->error, std::error_code(ELOOP, std::generic_category()));
  EXPECT_EQ(read_all(target), "through the link");
}

TEST(AppendFile, EachAppendLandsAtTheEndAndAFolderIsRefused) {
  testing::TempFolder dir;
  const fs::path file = dir.path() / "bug-report-queue.jsonl";
  // An empty result means success. The first append also makes the file, which does not exist yet.
  ASSERT_FALSE(append_to_file(file, text_bytes("one\n")));
  ASSERT_FALSE(append_to_file(file, text_bytes("two\n")));
  EXPECT_EQ(read_all(file), "one\ntwo\n");

  auto refused = append_to_file(dir.path(), text_bytes("x"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->step, AppendFailure::Step::open);
}

TEST(SyncFolder, AnExistingFolderSyncsAndAMissingOneFails) {
  testing::TempFolder dir;
  EXPECT_FALSE(sync_folder(dir.path()));
  // The result is an error code, so false above is success. The missing folder is reported as
  // ENOENT in the generic category, not as a Windows error number.
  EXPECT_EQ(sync_folder(dir.path() / "absent"), std::error_code(ENOENT, std::generic_category()));
}

}  // namespace
}  // namespace velmor::platform
