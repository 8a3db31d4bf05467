// The session refresh lock file between callers of one process and between processes, and the
// refresh request id.

#include "velmor/core/session/session_refresh_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "velmor/testing/child_process.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SessionRefreshLock, ExcludesASecondCallerUntilReleased) {
  testing::TempHome home;
  auto first = std::make_unique<Result<SessionRefreshLock>>(acquire_session_refresh_lock());
  ASSERT_TRUE(*first) << first->error().message();
  EXPECT_TRUE(std::filesystem::exists(home.program_dir() / "session-refresh.lock"));

  const auto started = Clock::now();
  auto second = acquire_session_refresh_lock({}, 200ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "session renewal is still in progress; retry shortly");
  EXPECT_GE(Clock::now() - started, 200ms);

  // A holder that lets go while the other waits lets it go on.
  auto waiter =
      std::async(std::launch::async, [] { return acquire_session_refresh_lock({}, 5s).ok(); });
  std::this_thread::sleep_for(150ms);
  first.reset();
  EXPECT_TRUE(waiter.get());
}

TEST(SessionRefreshLock, AStopRequestEndsTheWait) {
  testing::TempHome home;
  auto held = acquire_session_refresh_lock();
  ASSERT_TRUE(held);
  std::stop_source stop;
  auto waiter = std::async(std::launch::async,
                           [&] { return acquire_session_refresh_lock(stop.get_token()); });
  std::this_thread::sleep_for(50ms);
  const auto asked = Clock::now();
  stop.request_stop();
  auto result = waiter.get();
  ASSERT_FALSE(result);
  EXPECT_LT(Clock::now() - asked, 1s);
}

TEST(SessionRefreshLock, ExcludesAnotherProcess) {
  testing::TempHome home;
  testing::RunningChild holder(VELMOR_HARNESS_PATH, {"lock", "hold", "--seconds", "30"});
  // Wait until the child holds it: our own attempts fail from then on.
  bool child_holds = false;
  for (int i = 0; i < 400 && !child_holds; ++i) {
    child_holds = !acquire_session_refresh_lock({}, 0ms).ok();  // a success is released at once
    if (!child_holds) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(child_holds);
  auto mine = acquire_session_refresh_lock({}, 300ms);
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error().message(), "session renewal is still in progress; retry shortly");

  // The harness's acquire gives the same text while the child holds the lock.
  auto other = testing::run_harness({"lock", "acquire", "--max-wait-ms", "200"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.err.find("session renewal is still in progress; retry shortly"),
            std::string::npos)
      << other.err;

  holder.kill_now();  // the lock dies with its holder
  auto after = acquire_session_refresh_lock({}, 5s);
  EXPECT_TRUE(after) << after.error().message();
}

TEST(RefreshRequestId, IsTheDigestOfLabelInstallIdAndToken) {
  EXPECT_EQ(refresh_request_id("rt-1", "ins_abc"),
            "f983ff195fcaf85d9538fc32b6d663ccb84144452745dc220c57ea516c12e534");
  EXPECT_NE(refresh_request_id("rt-1", "ins_abd"), refresh_request_id("rt-1", "ins_abc"));
  EXPECT_NE(refresh_request_id("rt-2", "ins_abc"), refresh_request_id("rt-1", "ins_abc"));
}

}  // namespace
}  // namespace velmor
