// Installing a release archive over a temporary install tree: the trees are exchanged in place
// (where the tree really lies, links resolved) with the installer's modes, a tree that is not an
// installation and an archive with anything but files and folders are refused before anything
// changes, a kill at any moment leaves one whole tree, and what an install leaves beside the tree
// is removed, read-only folders included, or reported.
#include "velmor/app/updater/release_install.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "velmor/testing/release_archive.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

// Every file (with its bytes) and folder (with a trailing slash) below `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // A folder is keyed "resources/" and a file "resources/velmor-client", so a file in a folder's
  // place makes a different map, and comparing two maps compares two whole trees. Modes are not
  // recorded; mode_of is there for them.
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

// Makes missing parent folders and replaces the content of a file that is already there.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

unsigned mode_of(const fs::path& path) {
  // lstat looks at a link itself, not at its target. The mask keeps the set-id and sticky bits
  // beside the permissions. A path that cannot be read gives 0, which equals no mode expected in
  // these tests.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The user that the unprivileged steps run as: root may remove entries of folders without write
// permission, so a test run as root hands the tree to `nobody` and drops to it.
constexpr uid_t kUnprivileged = 65534;

void hand_over(const fs::path& path) {
  // lchown changes a link itself, so nothing outside the tree changes owner through one. For the
  // same reason symlink_status is asked below: a link to a folder is not walked into.
  ASSERT_EQ(::lchown(path.c_str(), kUnprivileged, kUnprivileged), 0) << path;
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& item : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(item.path().c_str(), kUnprivileged, kUnprivileged), 0) << item.path();
    }
  }
}

// What a child process wrote on its error output, and how it ended.
struct ChildRun {
  int exit_code = -1;  // -1 when it did not exit
  std::string error_output;
};

// Runs `step` in a child process without root's powers over files: as `nobody` when the test runs
// as root (after `owned` is handed to it), else as this user. Gives the child's exit code (the
// step's result) and its error output.
ChildRun run_unprivileged(const std::vector<fs::path>& owned, const std::function<int()>& step) {
  const bool as_root = ::getuid() == 0;
  testing::TempDir logs;
  const fs::path error_output = logs.path() / "stderr";
  if (as_root) {
    for (const auto& path : owned) hand_over(path);
    // The child opens its log after it has dropped root, so it must own the folder.
    hand_over(logs.path());
  }
  const pid_t child = ::fork();
  // The child leaves through _exit, which runs no destructors: `logs` and the fixture's folders
  // stay for the parent, which still needs them.
  if (child == 0) {
    // The order is fixed: once the user id is changed, the process may no longer change its
    // groups. The codes 120 and 121 tell a failed preparation from the step's own result.
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 ||
                    ::setuid(kUnprivileged) != 0)) {
      ::_exit(120);
    }
    const int out = ::open(error_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // From here on whatever the step prints to the error output lands in the file, where the
    // parent reads it.
    if (out < 0 || ::dup2(out, 2) < 0) ::_exit(121);
    ::_exit(step());
  }
  ChildRun run;
  int status = 0;
  // A failed fork or a child ended by a signal leaves exit_code at -1. The log is read after the
  // wait, when the child can write no more.
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  std::ifstream errors(error_output);
  run.error_output.assign(std::istreambuf_iterator<char>(errors), {});
  return run;
}

// Sets the process's umask while it lives.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, and that is what the destructor puts back. The mask
  // belongs to the whole process, so other threads would see it too.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  // A copy would put the old mask back a second time, perhaps over a newer one.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// A complete release that differs from the tree of SetUp in both programs. The program must stay
// the first entry: one test removes it with erase(begin()).
std::vector<ArchiveEntry> release_entries() {
  return {{"velmor-app", Kind::file, "new program", 0755},
          {"velmor-install-root", Kind::file, "", 0644},
          {"resources", Kind::folder, "", 0755},
          {"resources/velmor-client", Kind::file, "new adapter", 0755}};
}

// Lays an old installation in a folder of its own inside `base`. Staging folders are made beside
// the install tree, so what an install leaves behind shows up in beside_root(), and old_tree holds
// what a refused install must leave unchanged.
class ReleaseInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    write(root / "velmor-app", "old program");
    write(root / "velmor-install-root", "");
    write(root / "resources" / "velmor-client", "old adapter");
    // The release has no such file; if new files were merely copied over the old tree, it would
    // still be there.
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

  // Runs the install with a counting hook, so that a test can tell a refusal (no call) from an
  // install that went through (one call).
  Status<> install(const std::vector<std::uint8_t>& archive,
                   std::uint64_t max_total_bytes = kMaxInstallTreeBytes) {
    ReleaseInstallOptions options;
    options.before_exit = [this] { ++before_exit_calls; };
    options.max_total_bytes = max_total_bytes;
    return install_release_archive(archive, root, options);
  }

  // Declared before `root`, whose initial value is built from it.
  testing::TempDir base;
  fs::path root = base.path() / "velmor";
  std::map<std::string, std::string> old_tree;
  int before_exit_calls = 0;
};

TEST_F(ReleaseInstall, ExchangesTheTreesInPlace) {
  // Resolved before and after the install: an assistant that was set up with this path must still
  // find the adapter there, and not in a folder named after a release.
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
  // Taken again, since the tree no longer holds the marker that SetUp recorded.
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
  // Each of these archives is a good release with one entry added, so a refusal can come from that
  // entry alone.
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
    // Passed as max_total_bytes. In "too many bytes" the added file has 4096 bytes and would just
    // fit the cap of 4096; the two programs add 11 bytes each, so the total of 4118 is over it.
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
  // The tree is not set up again between cases: a refusal must leave it whole for the next one,
  // and the hook's count stays at 0 throughout.
  for (const auto& c : cases) {
    auto refused = install(c.archive, c.cap);
    EXPECT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(tree_of(root), old_tree) << c.name;
    EXPECT_TRUE(beside_root().empty()) << c.name;
    EXPECT_EQ(before_exit_calls, 0) << c.name;
  }
  // The places the escaping members aim at: the absolute path itself, and "../x" as seen from the
  // install folder.
  EXPECT_FALSE(fs::exists("/tmp/velmor-absolute-x"));
  EXPECT_FALSE(fs::exists(base.path() / "x"));
}

TEST_F(ReleaseInstall, TheTreeGetsTheInstallersModesNotTheArchives) {
  // Folders the archive only implies are made under the process's umask: a strict one shows it.
  const ScopedUmask strict(077);
  // Modes that are too wide, too narrow or lack the owner's write permission, so that a mode
  // copied from the archive would show. No entry names "lib" or "lib/deep"; they exist only as
  // parts of a path.
  const std::vector<ArchiveEntry> loose = {
      {"velmor-app", Kind::file, "new program", 0777},
      {"velmor-install-root", Kind::file, "", 0666},
      {"resources", Kind::folder, "", 0777},
      {"resources/velmor-client", Kind::file, "new adapter", 0700},
      {"resources/helper", Kind::file, "runs", 0100},
      {"resources/notes.txt", Kind::file, "read me", 0666},
      {"resources/private.txt", Kind::file, "secret?", 0600},
      {"lib/deep/data.bin", Kind::file, "implied folders", 0600},
      {"closed", Kind::folder, "", 0500},
  };
  // Puts the same entries under an explicit top folder with a mode of its own. `e` is a copy, so
  // `loose` keeps its plain paths for the other cases.
  auto under_top_folder = [&](const std::string& top, unsigned top_mode) {
    std::vector<ArchiveEntry> entries = {{top, Kind::folder, "", top_mode}};
    for (auto e : loose) {
      e.path = "./" + e.path;
      entries.push_back(std::move(e));
    }
    return testing::make_tar_gz(entries);
  };
  // Folders become 0755, and so do files with the owner's execute bit; other files become 0644. So
  // helper goes from 0100 to 0755, private.txt from 0600 to 0644 and the folder closed from 0500
  // to 0755. Under the mask 077 a folder made with 0777 would be 0700, so lib shows that its mode
  // was set afterwards.
  const std::map<std::string, unsigned> expected = {
      {"velmor-app", 0755},
      {"velmor-install-root", 0644},
      {"resources", 0755},
      {"resources/velmor-client", 0755},
      {"resources/helper", 0755},
      {"resources/notes.txt", 0644},
      {"resources/private.txt", 0644},
      {"lib", 0755},
      {"lib/deep", 0755},
      {"lib/deep/data.bin", 0644},
      {"closed", 0755},
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> archive;
  } cases[] = {
      {"no top folder, install folder 0700 before", testing::make_tar_gz(loose)},
      {"top folder ./ of mode 0777", under_top_folder("./", 0777)},
      {"top folder . of mode 0700", under_top_folder(".", 0700)},
  };
  for (const auto& c : cases) {
    // Narrowed to 0700 before each case, so that the 0755 checked below cannot be left from the
    // case before.
    fs::permissions(root, fs::perms::owner_all);
    auto installed = install(c.archive);
    ASSERT_TRUE(installed.ok()) << c.name << ": " << installed.error().message();
    EXPECT_EQ(mode_of(root), 0755u) << c.name;
    for (const auto& [path, mode] : expected) {
      EXPECT_EQ(mode_of(root / path), mode) << c.name << ": " << path;
    }
    EXPECT_TRUE(beside_root().empty()) << c.name;
  }
}

// One leading "./" is dropped, and "." or "./" as a folder means the top folder itself. A dot or
// an empty name further in, a step upwards and a file named "." are refused.
TEST_F(ReleaseInstall, MemberPathsArePlainNamesBelowTheTopFolder) {
  const struct {
    ArchiveEntry extra;
    bool taken;
  } cases[] = {
      {{"./resources/extra", Kind::file, "x"}, true},
      {{".", Kind::folder, "", 0777}, true},
      {{"./", Kind::folder, "", 0777}, true},
      {{"resources/./extra", Kind::file, "x"}, false},
      {{"resources//extra", Kind::file, "x"}, false},
      {{"./../x", Kind::file, "x"}, false},
      {{".", Kind::file, "x"}, false},
  };
  for (const auto& c : cases) {
    auto entries = release_entries();
    entries.push_back(c.extra);
    // Taken anew for each case, because the accepted ones before it have already replaced the
    // tree.
    const auto before = tree_of(root);
    auto installed = install(testing::make_tar_gz(entries));
    EXPECT_EQ(installed.ok(), c.taken) << c.extra.path;
    if (c.taken) {
      EXPECT_EQ(tree_of(root).count("velmor-app"), 1u) << c.extra.path;
      // Two of the accepted archives give the top folder 0777; the install folder still ends up as
      // 0755.
      EXPECT_EQ(mode_of(root), 0755u) << c.extra.path;
    } else {
      EXPECT_EQ(tree_of(root), before) << c.extra.path;
    }
    EXPECT_TRUE(beside_root().empty()) << c.extra.path;
  }
}

TEST_F(ReleaseInstall, AReleaseWithoutTheMarkerGetsItAndLaterUpdatesStillInstall) {
  auto without_marker = release_entries();
  std::erase_if(without_marker,
                [](const ArchiveEntry& e) { return e.path == "velmor-install-root"; });
  const auto archive = testing::make_tar_gz(without_marker);
  // The second round is the real check. A root without the marker is refused, so it can pass only
  // if the first round wrote the marker that the archive lacks.
  for (int round = 0; round < 2; ++round) {
    auto installed = install(archive);
    ASSERT_TRUE(installed.ok()) << "round " << round << ": " << installed.error().message();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "velmor-install-root")));
    EXPECT_EQ(mode_of(root / "velmor-install-root"), 0644u);
  }
  EXPECT_EQ(before_exit_calls, 2);

  // A marker that is no file is refused before the exchange.
  auto marker_folder = without_marker;
  marker_folder.push_back({"velmor-install-root", Kind::folder, "", 0755});
  old_tree = tree_of(root);
  auto refused = install(testing::make_tar_gz(marker_folder));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "The release archive's velmor-install-root is not a file.");
  EXPECT_EQ(tree_of(root), old_tree);
  EXPECT_TRUE(beside_root().empty());
  // Still the two calls from the rounds above: the refused archive added none.
  EXPECT_EQ(before_exit_calls, 2);
}

TEST_F(ReleaseInstall, AnInstallFolderReachedThroughALinkIsUpdatedWhereItLies) {
  const std::map<std::string, std::string> new_tree = {{"velmor-app", "new program"},
                                                       {"velmor-install-root", ""},
                                                       {"resources/", ""},
                                                       {"resources/velmor-client", "new adapter"}};
  // The install folder itself a link, and a folder above it one.
  fs::create_symlink(root, base.path() / "current");
  fs::create_symlink(base.path(), base.path() / "apps");
  // "current" leads to the install folder, "apps" to the folder above it, and "apps/current" goes
  // through both links. All three paths end at `root`.
  const fs::path through[] = {base.path() / "current", base.path() / "apps" / "velmor",
                              base.path() / "apps" / "current"};
  for (const auto& path : through) {
    // Called directly, because the fixture's install() would pass `root` and not the linked path.
    // Empty options mean no hook, so before_exit_calls stays out of this test.
    auto installed = install_release_archive(testing::make_tar_gz(release_entries()), path, {});
    ASSERT_TRUE(installed.ok()) << path << ": " << installed.error().message();
    // symlink_status does not follow links: `root` must still be a real folder, and "current" a
    // link to it. Exchanging the link in place of the folder would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root))) << path;
    EXPECT_EQ(tree_of(root), new_tree) << path;
    EXPECT_TRUE(fs::is_symlink(base.path() / "current")) << path;
    EXPECT_EQ(fs::read_symlink(base.path() / "current"), root) << path;
    const auto beside = beside_root();
    // The two links are all that may lie beside the tree. A set is compared because a folder is
    // listed in no fixed order.
    EXPECT_EQ(std::set<std::string>(beside.begin(), beside.end()),
              (std::set<std::string>{"apps", "current"}))
        << path;
    // Puts an old program back, so that the next path has something to update.
    write(root / "velmor-app", "old program");
  }
}

TEST_F(ReleaseInstall, AnOldTreeWithReadOnlyFoldersIsRemoved) {
  write(root / "resources" / "locked" / "deep" / "file", "old");
  // Taking an entry out of a folder needs write permission on that folder, which mode 0500 lacks.
  // The removal has to give it back at each level, from resources down to deep, before it can
  // empty them.
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
  fs::permissions(root / "resources" / "locked" / "deep", read_only);
  fs::permissions(root / "resources" / "locked", read_only);
  fs::permissions(root / "resources", read_only);
  const auto archive = testing::make_tar_gz(release_entries());
  // The whole of `base` is handed over, since the staging folder is made in it and the exchange
  // changes its entries.
  const ChildRun run = run_unprivileged(
      {base.path()}, [&] { return install_release_archive(archive, root, {}).ok() ? 0 : 1; });
  EXPECT_EQ(run.exit_code, 0) << run.error_output;
  // Nothing on the error output means that no leftover was reported.
  EXPECT_EQ(run.error_output, "");
  EXPECT_EQ(fs::symlink_status(root / "velmor-app").type(), fs::file_type::regular);
  EXPECT_TRUE(beside_root().empty());
}

TEST_F(ReleaseInstall, AnOldTreeThatCannotBeRemovedIsReportedAndSweptLater) {
  if (::getuid() != 0) GTEST_SKIP() << "a folder the installing user cannot change needs root";
  const auto archive = testing::make_tar_gz(release_entries());
  // Done before the next write, so that the foreign folder stays with root. For the same reason
  // the child below is given an empty list: handing the tree over again would take the folder from
  // root.
  hand_over(base.path());
  // A folder of another user (root's) inside the old tree: its entries stay.
  write(root / "resources" / "foreign" / "file", "root's");
  const ChildRun run =
      run_unprivileged({}, [&] { return install_release_archive(archive, root, {}).ok() ? 0 : 1; });
  // The install still counts as done: the new tree is in place, and an old one that cannot be
  // removed is only reported.
  EXPECT_EQ(run.exit_code, 0) << run.error_output;
  EXPECT_EQ(tree_of(root).count("velmor-app"), 1u);
  const auto leftovers = beside_root();
  ASSERT_EQ(leftovers.size(), 1u);
  // After the exchange the old tree lies in the staging folder, so that folder is what stays
  // behind.
  EXPECT_EQ(leftovers[0].rfind("velmor.staging-", 0), 0u) << leftovers[0];
  // The message must name the full path to remove; the reason after the last colon is left open.
  EXPECT_EQ(run.error_output.rfind("An update left a folder behind: remove " +
                                       (base.path() / leftovers[0]).string() + ": ",
                                   0),
            0u)
      << run.error_output;
  // One line break, so the leftover is reported once and not for each entry that could not be
  // removed.
  EXPECT_EQ(std::count(run.error_output.begin(), run.error_output.end(), '\n'), 1)
      << run.error_output;

  // The next start, once the folder may be removed, sweeps it.
  const ChildRun sweep = run_unprivileged({base.path() / leftovers[0]}, [&] {
    remove_install_leftovers(root);
    return 0;
  });
  EXPECT_EQ(sweep.exit_code, 0);
  EXPECT_EQ(sweep.error_output, "");
  EXPECT_TRUE(beside_root().empty());
}

TEST_F(ReleaseInstall, TheStartSweepsOnlyThisUsersStagingLeftovers) {
  // A staging name is the install folder's name, ".staging-" and six letters or digits. "Ab12Cd"
  // fits; below, "short" has five, "toolong" has seven and "ab.12c" has a dot.
  const fs::path own = base.path() / "velmor.staging-Ab12Cd";
  write(own / "resources" / "velmor-client", "half unpacked");
  // Read-only, as an unpacked or old tree may be: the sweep has to open it up before it can empty
  // it.
  fs::permissions(own / "resources", fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directories(base.path() / "velmor.staging-zz99ZZ");
  // Not staging folders of this tree, not folders, or a link to one.
  const std::vector<std::string> folders = {"velmor.staging-short",  "velmor.staging-toolong",
                                            "velmor.staging-ab.12c", "other.staging-Ab12Cd",
                                            "velmor.backup-Ab12Cd",  "target"};
  for (const auto& name : folders) write(base.path() / name / "kept", "kept");
  // This name and the link's fit the pattern, so it is what they are, a file and a link, that must
  // keep them.
  write(base.path() / "velmor.staging-File01", "a file");
  fs::create_directory_symlink(base.path() / "target", base.path() / "velmor.staging-Link01");
  std::vector<std::string> kept = folders;
  kept.push_back("velmor.staging-File01");
  kept.push_back("velmor.staging-Link01");

  // What must be kept is handed over as well. Otherwise a run as root would keep it for its owner,
  // and the checks on name and kind would prove nothing.
  std::vector<fs::path> owned = {root, own, base.path() / "velmor.staging-zz99ZZ"};
  for (const auto& name : kept) owned.push_back(base.path() / name);
  if (::getuid() == 0) {
    // A leftover of another user (root's, where the sweep runs as nobody) is not this user's.
    write(base.path() / "velmor.staging-Root01" / "kept", "kept");
    kept.push_back("velmor.staging-Root01");
    // The folder alone changes owner, not what lies in it: the sweep may then remove entries here,
    // while the Root01 folder still belongs to root.
    ASSERT_EQ(::lchown(base.path().c_str(), kUnprivileged, kUnprivileged), 0);
  }
  const ChildRun run = run_unprivileged(owned, [&] {
    remove_install_leftovers(root);
    return 0;
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.error_output, "");
  auto left = beside_root();
  // Both lists are sorted because a folder is listed in no fixed order.
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  // Removing through the link would have emptied its target.
  EXPECT_TRUE(fs::exists(base.path() / "target" / "kept"));
  EXPECT_EQ(tree_of(root), old_tree);
}

TEST_F(ReleaseInstall, KillAtAnyMomentLeavesOneWholeTree) {
  const auto archive = testing::make_tar_gz(release_entries());
  const std::map<std::string, std::string> new_tree = {{"velmor-app", "new program"},
                                                       {"velmor-install-root", ""},
                                                       {"resources/", ""},
                                                       {"resources/velmor-client", "new adapter"}};
  const struct {
    InstallStage stage;
    // The exchange is the turning point: a kill before it must leave the whole old tree, a kill
    // after it the whole new one.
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
        // SIGKILL cannot be caught, so the child gets no chance to clean up, as in a real kill.
        if (stage == c.stage) ::raise(SIGKILL);
      };
      (void)install_release_archive(archive, root, options);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Had the stage not been reached, the child would have exited with 0; this check keeps such a
    // case from passing unnoticed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "stage " << static_cast<int>(c.stage);
    EXPECT_EQ(tree_of(root), c.new_tree_expected ? new_tree : old_tree)
        << "stage " << static_cast<int>(c.stage);
    // The next start removes what was left, and a later install works.
    remove_install_leftovers(root);
    EXPECT_TRUE(beside_root().empty()) << "stage " << static_cast<int>(c.stage);
    // Leaves the new tree in each case, also where the kill came before the exchange.
    ASSERT_TRUE(install(archive).ok());
    EXPECT_EQ(tree_of(root), new_tree);
    // Back to the old tree for the next case.
    fs::remove_all(root);
    // Rebuilt from the recorded map: a key with a trailing slash is a folder, the rest are files
    // with their bytes. A folder sorts before what lies in it, as "resources/" does before
    // "resources/velmor-client".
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
