// Reconciliation while another thread holds the journal: a retry that comes during the launch's
// reconciliation waits for its lock, seen in the kernel's view of the waiting thread (/proc).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "reconciliation_fixture.hpp"

namespace velmor::app {
namespace {

// The fixture under a name of its own: its class is this file's, not the portable file's.
class ReconciliationUnderLock : public Reconciliation {};

// True while thread `tid` of this process waits in the kernel for a futex (a contended lock).
bool waits_on_a_lock(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  in >> number;
  return number == "202";  // futex, on x86-64
}

TEST_F(ReconciliationUnderLock, RetryDuringTheLaunchReconciliationWaitsAndFindsWhatItLeft) {
  add(installed_to(1, "1.2.6"));
  service.set_default("GET", kStatusPath, testing::StandInReply::json(200, nullptr));
  // The launch's first confirmation is held: the launch is in the middle of sending.
  service.script("POST", kConfirmationPath,
                 testing::StandInReply::json(200, json::object()).held());
  progress_accepted();
  std::thread launch([this] { run_launch_reconciliation(state, "1.2.6"); });
  ASSERT_TRUE(service.wait_for("POST", kConfirmationPath, 1));

  std::atomic<pid_t> retry_tid{0};
  std::optional<Status<>> retried;
  std::thread retry([&] {
    retry_tid = ::gettid();
    retried = client_retry_update_telemetry(state);
  });
  // Either the retry waits for the reconciliation lock, or (wrongly) it reads the journal and
  // asks the service for the record's status itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(retry_tid != 0 && waits_on_a_lock(retry_tid)) && service.count("GET", kStatusPath) < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(service.count("GET", kStatusPath), 1u);
  service.release_held();
  launch.join();
  retry.join();

  ASSERT_TRUE(retried.has_value());
  EXPECT_TRUE(retried->ok()) << retried->error().message();
  EXPECT_EQ(confirmations(), (std::vector<std::string>{"100 verified", "100 installed"}));
  EXPECT_EQ(service.count("GET", kStatusPath), 1u) << "the retry found the journal emptied";
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(state.launch_reconciled.load());
  EXPECT_EQ(recovery_warning(state), std::nullopt);
}

}  // namespace
}  // namespace velmor::app
