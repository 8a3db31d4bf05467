// The single instance: the primary's claim, a later start's hand-over, and a peer that breaks
// the protocol.

#include "velmor/platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;

class SingleInstance : public ::testing::Test {
 protected:
  testing::TempDir runtime_;
  testing::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
  SingleInstanceOptions options_{"com.example.app", 1000ms};
};

// Waits for a start to arrive at the primary and takes it.
std::optional<LaunchRequest> next_launch(PrimaryInstance& primary) {
  pollfd p{primary.listen_fd(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return std::nullopt;
  return primary.accept_launch();
}

TEST_F(SingleInstance, ALaterStartHandsItsArgumentsAndFolderToThePrimary) {
  auto first = claim_single_instance(options_, {{"app"}, "/"});
  ASSERT_TRUE(first) << first.error().message();
  auto* primary = std::get_if<PrimaryInstance>(&*first);
  ASSERT_NE(primary, nullptr);
  const auto dir = runtime_.path() / "com.example.app";
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((dir / "instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const LaunchRequest second_start{{"app", "--background", "with space", ""}, "/some where"};
  auto second =
      std::async(std::launch::async, [&] { return claim_single_instance(options_, second_start); });
  auto taken = next_launch(*primary);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->arguments, second_start.arguments);
  EXPECT_EQ(taken->working_dir, second_start.working_dir);
  auto outcome = second.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(std::holds_alternative<HandedToPrimary>(*outcome));
}

TEST_F(SingleInstance, APeerThatBreaksTheProtocolIsDroppedUnanswered) {
  auto first = claim_single_instance(options_, {{"app"}, "/"});
  ASSERT_TRUE(first);
  auto& primary = std::get<PrimaryInstance>(*first);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = runtime_.path() / "com.example.app" / "instance.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string junk = "not-the-tag\0x";
  ASSERT_EQ(::send(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
  ::shutdown(fd, SHUT_WR);
  EXPECT_FALSE(next_launch(primary));
  char ack = 0;
  EXPECT_EQ(::recv(fd, &ack, 1, 0), 0);  // closed without the acknowledgement
  ::close(fd);
}

TEST_F(SingleInstance, ALaterStartFailsWhenThePrimaryNeverAnswers) {
  auto first = claim_single_instance(options_, {{"app"}, "/"});
  ASSERT_TRUE(first);
  // The primary holds the lock but never accepts.
  auto second = claim_single_instance(options_, {{"app"}, "/"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "the running instance did not take the launch");
}

TEST_F(SingleInstance, AFolderOfTheWrongModeIsRefused) {
  const auto dir = runtime_.path() / "com.example.app";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  auto claim = claim_single_instance(options_, {{"app"}, "/"});
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().message().find("is not a private folder of this user"),
            std::string::npos);
}

}  // namespace
}  // namespace velmor::platform
