// The single instance: the primary's claim, a later start's hand-over, and a peer that breaks
// the protocol.

#include "velmor/platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;

// Plays several starts of one program inside a single process: the first claim yields a
// PrimaryInstance, and a later claim with the same options connects to that primary's socket and
// reports how the hand-over went. In the fixture's tests the claims meet in a temporary runtime
// folder. Launches gathers what the primary's receiving thread delivers, while connect_raw and
// read_to_end act as a peer without the client's code. Order matters: the first claim's result
// must stay alive while others start, and receive_launches must have been called before a later
// start can be acknowledged.
class SingleInstance : public ::testing::Test {
 protected:
  testing::TempDir runtime_;
  // Declared after runtime_ because members are initialised in declaration order and this one
  // needs the folder's path; it is also destroyed first.
  testing::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
  // The second value is the time-out, here one second for the primary and for a later start alike,
  // since both claim with these options.
  SingleInstanceOptions options_{"com.example.app", 1000ms};
};

// The requests a primary hands over, as its receiving thread delivers them.
class Launches {
 public:
  // The function keeps a plain pointer to this object, so it may be called only while the object
  // lives.
  std::function<void(LaunchRequest)> sink() {
    return [this](LaunchRequest request) {
      std::lock_guard lock(mutex_);
      taken_.push_back(std::move(request));
      arrived_.notify_all();
    };
  }
  std::optional<LaunchRequest> next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so a request that came earlier is returned at
    // once, and a spurious wake-up does not end the wait. Nothing within the time-out gives
    // nullopt.
    if (!arrived_.wait_for(lock, timeout, [&] { return !taken_.empty(); })) return std::nullopt;
    LaunchRequest request = std::move(taken_.front());
    taken_.pop_front();
    return request;
  }
  // Does not wait, so the number means something only once another event, such as the
  // acknowledgement, shows that the delivery is over.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return taken_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<LaunchRequest> taken_;
};

// A connection to the primary's socket that sends what the test gives it.
int connect_raw(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed struct and the copy of at most one byte less than sun_path leave the path
  // terminated; a longer path would be cut.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  // EXPECT, because ASSERT returns without a value and cannot stand in a function that returns
  // int. The caller owns the descriptor and closes it.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Blocks until the primary closes the connection; what it sent before (the acknowledgement).
std::string read_to_end(int fd) {
  std::string got;
  char buffer[64];
  // Zero is the orderly close and a negative value an error such as a reset; both end the loop and
  // keep what came before.
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, n);
  return got;
}

TEST_F(SingleInstance, ALaterStartHandsItsArgumentsAndFolderToThePrimary) {
  auto first = claim_single_instance(options_, {{"app"}, "/"});
  ASSERT_TRUE(first) << first.error().message();
  auto* primary = std::get_if<PrimaryInstance>(&*first);
  ASSERT_NE(primary, nullptr);
  const auto dir = runtime_.path() / "com.example.app";
  // The struct keyword is needed because a function of the same name exists. lstat does not follow
  // links, so a link in place of the folder would show its own mode.
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((dir / "instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Launches launches;
  ASSERT_TRUE(primary->receive_launches(launches.sink()));
  EXPECT_FALSE(primary->receive_launches(launches.sink()));  // once per instance

  // A space inside an argument, an empty last argument and a space in the folder show that the
  // hand-over keeps the bounds between the texts.
  const LaunchRequest second_start{{"app", "--background", "with space", ""}, "/some where"};
  auto outcome = claim_single_instance(options_, second_start);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(std::holds_alternative<HandedToPrimary>(*outcome));
  // The acknowledgement comes after the hand-over, so the request is there already.
  ASSERT_EQ(launches.count(), 1u);
  auto taken = launches.next();
  EXPECT_EQ(taken->arguments, second_start.arguments);
  EXPECT_EQ(taken->working_dir, second_start.working_dir);
}

TEST_F(SingleInstance, APeerThatBreaksTheProtocolIsDroppedUnanswered) {
  auto first = claim_single_instance(options_, {{"app"}, "/"});
  ASSERT_TRUE(first);
  auto& primary = std::get<PrimaryInstance>(*first);
  Launches launches;
  ASSERT_TRUE(primary.receive_launches(launches.sink()));

  const auto path = runtime_.path() / "com.example.app" / "instance.sock";
  // The first text gives its length, 13, because it holds a zero byte: 11 characters, the zero and
  // the x. The second ends right after the tag, and the third is 307200 bytes of one letter.
  for (const std::string& junk : {std::string("not-the-tag\0x", 13),
                                  std::string("velmor-launch-v1"), std::string(300 * 1024, 'a')}) {
    // MSG_NOSIGNAL keeps the process alive if the primary closes while the long text is still
    // being sent. Shutting down only the writing side marks the end of the input and still lets a
    // reply come back.
    const int fd = connect_raw(path);
    ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), "") << junk.substr(0, 20);  // closed without the acknowledgement
    ::close(fd);
  }
  EXPECT_EQ(launches.count(), 0u);
}

TEST_F(SingleInstance, SilentPeersHoldUpNoOtherStartAndAreDroppedAfterTheTimeOut) {
  auto first = claim_single_instance(options_, {{"app"}, "/"});
  ASSERT_TRUE(first);
  auto& primary = std::get<PrimaryInstance>(*first);
  Launches launches;
  ASSERT_TRUE(primary.receive_launches(launches.sink()));

  // Three starts that connect and never send; read one after another they would take three
  // time-outs, and the real start below has only one.
  const auto path = runtime_.path() / "com.example.app" / "instance.sock";
  std::vector<int> silent;
  // The silent peers connect before the real start does, so they are ahead of it in the primary's
  // queue.
  for (int i = 0; i < 3; ++i) silent.push_back(connect_raw(path));
  auto outcome = claim_single_instance(options_, {{"app", "--background"}, "/"});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(std::holds_alternative<HandedToPrimary>(*outcome));
  // next() takes the request out of the queue, which is why the count at the end is 0 although one
  // launch was delivered.
  EXPECT_EQ(launches.next()->arguments, (std::vector<std::string>{"app", "--background"}));

  // Each silent peer is closed unanswered once its time is up.
  for (int fd : silent) {
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  EXPECT_EQ(launches.count(), 0u);
}

TEST_F(SingleInstance, ALaterStartTellsWhenThePrimaryNeverAnswers) {
  auto first = claim_single_instance(options_, {{"app"}, "/"});
  ASSERT_TRUE(first);
  // The primary holds the lock but never takes launches.
  auto second = claim_single_instance(options_, {{"app"}, "/"});
  ASSERT_TRUE(second) << second.error().message();
  // A primary that stays silent is not an error of the claim: the result holds a value, and the
  // alternative inside it carries the reason.
  const auto* unanswered = std::get_if<PrimaryDidNotAnswer>(&*second);
  ASSERT_NE(unanswered, nullptr);
  EXPECT_EQ(unanswered->reason, "the running instance did not take the launch");
}

TEST_F(SingleInstance, AFolderOfTheWrongModeIsRefused) {
  const auto dir = runtime_.path() / "com.example.app";
  // The mode is set by chmod afterwards because the one from create_directory depends on the
  // process's umask.
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  auto claim = claim_single_instance(options_, {{"app"}, "/"});
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().message().find("is not a private folder of this user"),
            std::string::npos);
}

// Has a suite of its own because the fixture sets XDG_RUNTIME_DIR, and googletest does not let
// TEST and TEST_F share a suite name.
TEST(SingleInstanceWithoutRuntimeDir, TheFolderIsInTheProgramsFolderOfTheHome) {
  testing::TempHome home;
  testing::ScopedEnv env{"XDG_RUNTIME_DIR", nullptr};
  auto dir = single_instance_dir("com.example.app");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, home.path() / ".velmor" / "run" / "com.example.app");
  auto first = claim_single_instance({"com.example.app", 1000ms}, {{"app"}, "/"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::holds_alternative<PrimaryInstance>(*first));
  struct stat st {};
  // The socket is looked for under the folder that single_instance_dir gave, so this fails if the
  // claim works out another place.
  EXPECT_EQ(::lstat((*dir / "instance.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

}  // namespace
}  // namespace velmor::platform
