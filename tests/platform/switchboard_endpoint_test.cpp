// The Unix-socket endpoint: its folder rule, its exclusive claim, and what it refuses to touch.

#include "velmor/platform/switchboard_endpoint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "velmor/testing/temp_home.hpp"

namespace velmor::platform {
namespace {

// Claims a Unix socket by folder and name, asks which folder such sockets belong in, and checks
// the file system with lstat after those steps. One name serves throughout, so two claims in the
// same folder compete for the same file. A claim lives as long as the object that claim() returns:
// dropping it removes the socket file and frees the name. The folder tests redirect HOME and
// XDG_RUNTIME_DIR, and the two table tests compare a folder before and after the call to show that
// it was not altered.
constexpr const char* kName = "velmor-kvx-00112233445566778899aabbccddeeff";

// Sets or unsets a variable for one scope and puts the former state back. The environment belongs
// to the whole process, so no other thread may read or change it at the same time.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The value is copied because the pointer from getenv may stop being valid once the variable
    // is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist, which is different from an existing empty
    // one; each goes back to what it was.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SwitchboardEndpoint, ClaimIsExclusiveAndTheSocketIsOwnerOnly) {
  testing::TempDir dir;
  auto first = SwitchboardEndpoint::claim(dir.path(), kName);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(first->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listening descriptor now belongs to fd, yet first still holds the claim: the second claim
  // below fails and the socket file stays.
  const ScopedFd fd = first->take_listen_handle();
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  auto second = SwitchboardEndpoint::claim(dir.path(), kName);
  ASSERT_FALSE(second);
  // The first claim's socket is untouched by the failed one.
  EXPECT_EQ(::lstat(first->socket_path().c_str(), &st), 0);
  // Copied before first is moved from, as the path is still needed after the endpoint is gone.
  const auto path = first->socket_path();
  { SwitchboardEndpoint dropped = std::move(*first); }
  // Moving the endpoint into a scope that ends at once destroys it there, and the missing file
  // shows that the claim moved with it.
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(SwitchboardEndpoint::claim(dir.path(), kName));
}

TEST(SwitchboardEndpoint, TakesOverAStaleSocketButNeverRemovesOtherFiles) {
  testing::TempDir dir;
  const auto path = dir.path() / kName;
  // A socket left behind by a listener that is gone.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // bind creates the file, and closing the descriptor does not remove it, so a socket nobody
  // listens on is left behind.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  {
    // The scope ends the claim and removes its socket file; otherwise the ofstream below would
    // meet a socket, which cannot be opened for writing.
    auto taken = SwitchboardEndpoint::claim(dir.path(), kName);
    EXPECT_TRUE(taken) << taken.error().message();
  }

  std::ofstream(path) << "not a socket";
  EXPECT_FALSE(SwitchboardEndpoint::claim(dir.path(), kName));
  // Reading the text back also notices a file that was emptied or replaced, which a check for
  // existence would miss.
  std::ifstream in(path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "not a socket");
}

TEST(SwitchboardSocketDir, PrefersXdgRuntimeDirElseAPrivateFolderInTheHome) {
  testing::TempHome home;
  testing::TempDir runtime;
  {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
    auto dir = switchboard_socket_dir();
    ASSERT_TRUE(dir);
    // The runtime folder is returned as it is, with no subfolder added.
    EXPECT_EQ(*dir, runtime.path());
  }
  // Unset or empty: the folder in the program's folder of the home, never a shared one.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    // The null pointer removes the variable and the empty text sets it to nothing. The second pass
    // finds the folder that the first one made, so an existing private folder is accepted too.
    ScopedEnv env("XDG_RUNTIME_DIR", unset);
    auto dir = switchboard_socket_dir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, home.path() / ".velmor" / "run");
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 also takes in the set-user, set-group and sticky bits, so none of them may be
    // set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(dir->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(SwitchboardEndpoint::claim(*dir, kName));
  }
}

// A runtime folder that is not private to this user (a shared one, another user's, a link, a
// file) is passed over for the private folder in the home, and left as it was.
TEST(SwitchboardSocketDir, ARuntimeFolderThatIsNotPrivateToThisUserGivesWayToTheHomesFolder) {
  // Each prepare builds its case under a fresh folder and returns the path that XDG_RUNTIME_DIR
  // will hold.
  const struct {
    const char* what;
    std::function<std::filesystem::path(const std::filesystem::path&)> prepare;
  } cases[] = {
      {"a folder everyone may write, like /tmp",
       [](const std::filesystem::path& base) {
         // chmod follows because the umask would take bits away from a mode given at creation, and
         // the leading 1 adds the sticky bit.
         std::filesystem::create_directory(base / "shared");
         ::chmod((base / "shared").c_str(), 01777);
         return base / "shared";
       }},
      {"a folder others may enter",
       [](const std::filesystem::path& base) {
         std::filesystem::create_directory(base / "open");
         ::chmod((base / "open").c_str(), 0755);
         return base / "open";
       }},
      {"another user's private folder",
       [](const std::filesystem::path& base) {
         std::filesystem::create_directory(base / "theirs");
         ::chmod((base / "theirs").c_str(), 0700);
         // Giving a folder to another user needs the privilege to do so; without it the case fails
         // here with the system's reason. EXPECT is used because the lambda returns a value.
         EXPECT_EQ(::chown((base / "theirs").c_str(), 4242, 4242), 0) << std::strerror(errno);
         return base / "theirs";
       }},
      {"a link to a private folder",
       [](const std::filesystem::path& base) {
         std::filesystem::create_directory(base / "target");
         ::chmod((base / "target").c_str(), 0700);
         // The target has the right owner and mode, so being a link is the only ground for passing
         // it over.
         std::filesystem::create_directory_symlink(base / "target", base / "link");
         return base / "link";
       }},
      {"a file",
       [](const std::filesystem::path& base) {
         std::ofstream(base / "file") << "x";
         return base / "file";
       }},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    testing::TempDir base;
    const std::filesystem::path runtime = c.prepare(base.path());
    struct stat before {};
    ASSERT_EQ(::lstat(runtime.c_str(), &before), 0) << c.what;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
    auto dir = switchboard_socket_dir();
    ASSERT_TRUE(dir) << c.what << ": " << dir.error().message();
    EXPECT_EQ(*dir, home.path() / ".velmor" / "run") << c.what;
    EXPECT_TRUE(SwitchboardEndpoint::claim(*dir, kName)) << c.what;
    struct stat after {};
    ASSERT_EQ(::lstat(runtime.c_str(), &after), 0) << c.what;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
    // For the folders this shows that nothing was created inside; for the link, is_empty looks at
    // the target. The file holds one byte and so is not empty, and it passes by the second half.
    EXPECT_TRUE(std::filesystem::is_empty(runtime) || !std::filesystem::is_directory(runtime))
        << c.what;
  }
}

// What another user (or a careless one) may have left where the folder goes: refused with one
// text, and left as it was.
TEST(SwitchboardSocketDir, AFallbackFolderThatIsNotPrivateToThisUserIsRefused) {
  ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  // Here prepare returns nothing, since it builds at the one fixed place where the fallback folder
  // would go.
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> prepare;
  } cases[] = {
      {"another user's folder",
       [](const std::filesystem::path& run) {
         std::filesystem::create_directories(run);
         ::chmod(run.c_str(), 0700);
         // A failed ASSERT leaves only this lambda; the loop goes on with the checks below.
         ASSERT_EQ(::chown(run.c_str(), 4242, 4242), 0) << std::strerror(errno);
       }},
      {"a folder others may enter",
       [](const std::filesystem::path& run) {
         std::filesystem::create_directories(run);
         ::chmod(run.c_str(), 0755);
       }},
      {"a link to a private folder",
       [](const std::filesystem::path& run) {
         std::filesystem::create_directories(run.parent_path() / "elsewhere");
         ::chmod((run.parent_path() / "elsewhere").c_str(), 0700);
         // A relative target is resolved from the link's own folder, so run leads to the elsewhere
         // beside it.
         std::filesystem::create_directory_symlink("elsewhere", run);
       }},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    const auto run = home.path() / ".velmor" / "run";
    c.prepare(run);
    struct stat before {};
    ASSERT_EQ(::lstat(run.c_str(), &before), 0);
    auto dir = switchboard_socket_dir();
    ASSERT_FALSE(dir) << c.what;
    EXPECT_EQ(dir.error().message(),
              "switchboard socket folder " + run.string() + " is not a private folder of this user")
        << c.what;
    struct stat after {};
    ASSERT_EQ(::lstat(run.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
  }
}

}  // namespace
}  // namespace velmor::platform
