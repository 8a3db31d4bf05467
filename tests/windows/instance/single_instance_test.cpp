// One instance per user on Windows, across real processes: the first start claims the mutex and
// takes later starts over its pipe; a second process hands its arguments and working folder
// over and ends; a client that breaks the protocol is dropped and the next start still gets
// through; a claim whose holder takes no starts ends as "did not answer"; a claim let go is free
// for the next start.

#include <windows.h>
// After <windows.h>:
#include <gtest/gtest.h>
#include <sddl.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "own_child.hpp"
#include "velmor/platform/single_instance.hpp"

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;
using velmor::testing::child_argument;
using velmor::testing::OwnChild;

// An app id of this test process alone, so that parallel runs never meet.
std::string app_id(const char* what) {
  return std::string("com.kaldrith.velmor.test.") + what + "." +
         std::to_string(::GetCurrentProcessId());
}

const std::vector<std::string> kChildArguments = {"C:\\Program Files\\Velmorix\\velmor-app.exe",
                                                  "--background", "a \"quoted\" word",
                                                  "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"};
constexpr const char* kChildFolder = "C:\\Users\\someone\\Documents";

// The launches a primary received.
struct Received {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<LaunchRequest> launches;

  std::function<void(LaunchRequest)> sink() {
    return [this](LaunchRequest launch) {
      std::lock_guard hold(lock);
      launches.push_back(std::move(launch));
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, 30s, [&] { return launches.size() >= count; });
  }
};

// What a second start does: claim, and exit 0 when the claim was handed to the primary, 3 when
// the primary did not answer, 4 when this process became the primary, 5 on failure.
TEST(SingleInstanceChild, Run) {
  const auto id = child_argument();
  if (!id) GTEST_SKIP() << "runs only as a test's child process";
  auto claim = claim_single_instance({*id, 5000ms}, {kChildArguments, kChildFolder});
  int code = 5;
  if (claim && std::holds_alternative<HandedToPrimary>(*claim)) code = 0;
  if (claim && std::holds_alternative<PrimaryDidNotAnswer>(*claim)) code = 3;
  if (claim && std::holds_alternative<PrimaryInstance>(*claim)) code = 4;
  std::fflush(stdout);
  ::ExitProcess(static_cast<UINT>(code));
}

TEST(SingleInstanceWin, ASecondProcessHandsItsStartToTheFirstAndEnds) {
  const std::string id = app_id("handover");
  auto claim = claim_single_instance({id}, {{"first.exe"}, "C:\\"});
  ASSERT_TRUE(claim) << claim.error().message();
  ASSERT_TRUE(std::holds_alternative<PrimaryInstance>(*claim));
  Received received;
  ASSERT_TRUE(std::get<PrimaryInstance>(*claim).receive_launches(received.sink()));

  for (int start = 1; start <= 2; ++start) {
    OwnChild second("SingleInstanceChild.Run", id);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(), 0u) << "start " << start << " was not handed over";
    ASSERT_TRUE(received.wait_for(static_cast<std::size_t>(start)));
  }
  std::lock_guard hold(received.lock);
  for (const auto& launch : received.launches) {
    EXPECT_EQ(launch.arguments, kChildArguments);
    EXPECT_EQ(launch.working_dir, kChildFolder);
  }
}

// The pipe's name as the instance makes it: app id, user SID, session id.
std::wstring pipe_of(const std::string& id) {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid);
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  std::wstring name = LR"(\\.\pipe\)" + std::wstring(id.begin(), id.end()) + L".instance." + sid +
                      L"." + std::to_wstring(session);
  ::LocalFree(sid);
  return name;
}

TEST(SingleInstanceWin, AClientThatBreaksTheProtocolIsDroppedAndTheNextStartGetsThrough) {
  const std::string id = app_id("garbage");
  auto claim = claim_single_instance({id, 2000ms}, {{"first.exe"}, "C:\\"});
  ASSERT_TRUE(claim && std::holds_alternative<PrimaryInstance>(*claim));
  Received received;
  ASSERT_TRUE(std::get<PrimaryInstance>(*claim).receive_launches(received.sink()));

  // Not a launch request: no answer, and the pipe is closed on the client.
  HANDLE client = INVALID_HANDLE_VALUE;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       client == INVALID_HANDLE_VALUE && std::chrono::steady_clock::now() < deadline;) {
    client = ::CreateFileW(pipe_of(id).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) ::WaitNamedPipeW(pipe_of(id).c_str(), 100);
  }
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  const char junk[] = "not-a-launch";
  DWORD moved = 0;
  ASSERT_TRUE(::WriteFile(client, junk, sizeof junk, &moved, nullptr));
  char answer = 0;
  EXPECT_FALSE(::ReadFile(client, &answer, 1, &moved, nullptr) && moved == 1)
      << "a request that is not one got an answer";
  ::CloseHandle(client);

  OwnChild second("SingleInstanceChild.Run", id);
  EXPECT_EQ(second.wait(), 0u);
  ASSERT_TRUE(received.wait_for(1));
  std::lock_guard hold(received.lock);
  EXPECT_EQ(received.launches.size(), 1u);
}

TEST(SingleInstanceWin, AHolderThatTakesNoStartsDoesNotAnswerAndALetGoClaimIsFree) {
  const std::string id = app_id("silent");
  {
    auto first = claim_single_instance({id, 300ms}, {{"first.exe"}, "C:\\"});
    ASSERT_TRUE(first && std::holds_alternative<PrimaryInstance>(*first));

    // The holder never listens: a second claim (here in this process) runs out of time.
    auto second = claim_single_instance({id, 300ms}, {{"second.exe"}, "C:\\"});
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_TRUE(std::holds_alternative<PrimaryDidNotAnswer>(*second));
    EXPECT_NE(std::get<PrimaryDidNotAnswer>(*second).reason, "");
  }
  // Let go, the claim is the next start's, in another process too.
  OwnChild next("SingleInstanceChild.Run", id);
  EXPECT_EQ(next.wait(), 4u) << "the next start did not become the primary";
}

}  // namespace
}  // namespace velmor::platform
