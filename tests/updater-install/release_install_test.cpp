// Installing a release archive over a temporary install tree: the trees are exchanged in place,
// a tree that is not an installation and an archive with anything but files and folders are
// refused before anything changes, and a kill at any moment leaves one whole tree.
#include "velmor/app/updater/release_install.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "velmor/testing/release_archive.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

// Every file (with its bytes) and folder (with a trailing slash) below `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(item.path(), root).string();
    if (item.is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(item.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<ArchiveEntry> release_entries() {
  return {{"velmor-app", Kind::file, "new program", 0755},
          {"velmor-install-root", Kind::file, "", 0644},
          {"resources", Kind::folder, "", 0755},
          {"resources/velmor-client", Kind::file, "new adapter", 0755}};
}

class ReleaseInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    write(root / "velmor-app", "old program");
    write(root / "velmor-install-root", "");
    write(root / "resources" / "velmor-client", "old adapter");
    write(root / "resources" / "old-only.txt", "gone after the update");
    old_tree = tree_of(root);
  }

  // What lies beside the install tree, the tree itself excluded.
  std::vector<std::string> beside_root() {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(base.path())) {
      if (item.path() != root) out.push_back(item.path().filename().string());
    }
    return out;
  }

  Status<> install(const std::vector<std::uint8_t>& archive,
                   std::uint64_t max_total_bytes = kMaxInstallTreeBytes) {
    ReleaseInstallOptions options;
    options.before_exit = [this] { ++before_exit_calls; };
    options.max_total_bytes = max_total_bytes;
    return install_release_archive(archive, root, options);
  }

  testing::TempDir base;
  fs::path root = base.path() / "velmor";
  std::map<std::string, std::string> old_tree;
  int before_exit_calls = 0;
};

TEST_F(ReleaseInstall, ExchangesTheTreesInPlace) {
  const fs::path adapter_before = fs::canonical(root / "resources" / "velmor-client");
  auto installed = install(testing::make_tar_gz(release_entries()));
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  EXPECT_EQ(tree_of(root),
            (std::map<std::string, std::string>{{"velmor-app", "new program"},
                                                {"velmor-install-root", ""},
                                                {"resources/", ""},
                                                {"resources/velmor-client", "new adapter"}}));
  EXPECT_EQ(fs::canonical(root / "resources" / "velmor-client"), adapter_before);
  EXPECT_NE(fs::status(root / "velmor-app").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(before_exit_calls, 1);
  EXPECT_TRUE(beside_root().empty());  // the old tree and the staging folder are gone
}

TEST_F(ReleaseInstall, RootWithoutMarkerIsUntouched) {
  fs::remove(root / "velmor-install-root");
  old_tree = tree_of(root);
  auto refused = install(testing::make_tar_gz(release_entries()));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("velmor-install-root"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(tree_of(root), old_tree);
  EXPECT_TRUE(beside_root().empty());
  EXPECT_EQ(before_exit_calls, 0);
}

TEST_F(ReleaseInstall, UnsafeArchivesAreRefusedBeforeAnyExchange) {
  auto with = [](ArchiveEntry extra) {
    auto entries = release_entries();
    entries.push_back(std::move(extra));
    return testing::make_tar_gz(entries);
  };
  auto without_program = release_entries();
  without_program.erase(without_program.begin());
  const struct {
    const char* name;
    std::vector<std::uint8_t> archive;
    std::uint64_t cap;
  } cases[] = {
      {"parent path", with({"../x", Kind::file, "escape"}), kMaxInstallTreeBytes},
      {"parent inside a path", with({"resources/../../x", Kind::file, "escape"}),
       kMaxInstallTreeBytes},
      {"absolute path", with({"/tmp/velmor-absolute-x", Kind::file, "escape"}),
       kMaxInstallTreeBytes},
      {"symbolic link", with({"resources/link", Kind::symlink, "/etc"}), kMaxInstallTreeBytes},
      {"hard link", with({"resources/hard", Kind::hardlink, "velmor-app"}), kMaxInstallTreeBytes},
      {"device", with({"resources/null", Kind::char_device, ""}), kMaxInstallTreeBytes},
      {"fifo", with({"resources/pipe", Kind::fifo, ""}), kMaxInstallTreeBytes},
      {"set-user-id file", with({"resources/suid", Kind::file, "x", 04755}), kMaxInstallTreeBytes},
      {"set-group-id folder", with({"shared", Kind::folder, "", 02755}), kMaxInstallTreeBytes},
      {"too many bytes", with({"resources/big", Kind::file, std::string(4096, 'b')}), 4096},
      {"no program", testing::make_tar_gz(without_program), kMaxInstallTreeBytes},
      {"not an archive", std::vector<std::uint8_t>(100, 'x'), kMaxInstallTreeBytes},
  };
  for (const auto& c : cases) {
    auto refused = install(c.archive, c.cap);
    EXPECT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(tree_of(root), old_tree) << c.name;
    EXPECT_TRUE(beside_root().empty()) << c.name;
    EXPECT_EQ(before_exit_calls, 0) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/velmor-absolute-x"));
  EXPECT_FALSE(fs::exists(base.path() / "x"));
}

TEST_F(ReleaseInstall, KillAtAnyMomentLeavesOneWholeTree) {
  const auto archive = testing::make_tar_gz(release_entries());
  const std::map<std::string, std::string> new_tree = {{"velmor-app", "new program"},
                                                       {"velmor-install-root", ""},
                                                       {"resources/", ""},
                                                       {"resources/velmor-client", "new adapter"}};
  const struct {
    InstallStage stage;
    bool new_tree_expected;
  } cases[] = {{InstallStage::unpacked, false},
               {InstallStage::before_exchange, false},
               {InstallStage::after_exchange, true}};
  for (const auto& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ReleaseInstallOptions options;
      options.at_stage = [&](InstallStage stage) {
        if (stage == c.stage) ::raise(SIGKILL);
      };
      (void)install_release_archive(archive, root, options);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "stage " << static_cast<int>(c.stage);
    EXPECT_EQ(tree_of(root), c.new_tree_expected ? new_tree : old_tree)
        << "stage " << static_cast<int>(c.stage);
    // A later install still works over whatever was left.
    for (const auto& name : beside_root()) fs::remove_all(base.path() / name);
    ASSERT_TRUE(install(archive).ok());
    EXPECT_EQ(tree_of(root), new_tree);
    // Back to the old tree for the next case.
    fs::remove_all(root);
    for (const auto& [path, bytes] : old_tree) {
      if (path.back() == '/') {
        fs::create_directories(root / path);
      } else {
        write(root / path, bytes);
      }
    }
  }
}

}  // namespace
}  // namespace velmor::app
