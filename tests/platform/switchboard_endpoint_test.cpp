// The Unix-socket endpoint: its folder rule, its exclusive claim, and what it refuses to touch.

#include "velmor/platform/switchboard_endpoint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "velmor/testing/temp_home.hpp"

namespace velmor::platform {
namespace {

constexpr const char* kName = "velmor-kvx-00112233445566778899aabbccddeeff";

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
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
  const ScopedFd fd = first->take_listen_fd();
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  auto second = SwitchboardEndpoint::claim(dir.path(), kName);
  ASSERT_FALSE(second);
  // The first claim's socket is untouched by the failed one.
  EXPECT_EQ(::lstat(first->socket_path().c_str(), &st), 0);
  const auto path = first->socket_path();
  { SwitchboardEndpoint dropped = std::move(*first); }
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
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  {
    auto taken = SwitchboardEndpoint::claim(dir.path(), kName);
    EXPECT_TRUE(taken) << taken.error().message();
  }

  std::ofstream(path) << "not a socket";
  EXPECT_FALSE(SwitchboardEndpoint::claim(dir.path(), kName));
  std::ifstream in(path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "not a socket");
}

TEST(SwitchboardSocketDir, PrefersXdgRuntimeDirElseAPrivateTmpFolder) {
  testing::TempDir runtime;
  {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
    auto dir = switchboard_socket_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, runtime.path());
  }
  ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  auto dir = switchboard_socket_dir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, "/tmp/velmor-kvx-" + std::to_string(::geteuid()));
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

}  // namespace
}  // namespace velmor::platform
