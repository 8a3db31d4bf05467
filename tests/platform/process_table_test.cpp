// Ending running adapters: copies of `sleep` whose executable is named exactly like the adapter
// are ended; processes with other names (the adapter's name inside a longer one included), of
// another user, and the caller itself are left alone. Every test here starts
// processes named like the adapter, so they all run under one CTest resource lock (the
// `AdapterProcess` name picks them).
#include "velmor/platform/process_table.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "velmor/testing/child_process.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

// A copy of /bin/sleep under `name`, started as a child; reaped when dropped. `started_as`, when
// given, is the path the child is started by (a link to the copy, say).
class NamedSleeper {
 public:
  NamedSleeper(const fs::path& dir, const std::string& name, std::vector<std::string> prefix = {},
               const fs::path& started_as = {}) {
    const fs::path program = dir / name;
    if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
    std::vector<std::string> words = std::move(prefix);
    words.push_back(started_as.empty() ? program.string() : started_as.string());
    words.push_back("30");
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Wait until the child runs the copy (its exe link names it), not the fork of this test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
      if (!ec && exe.filename() == name) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a poll of the exe link
    }
  }
  ~NamedSleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Whether the child has exited (a zombie counts), without reaping it.
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(AdapterProcessTermination, EndsExactlyTheAdapterNameAndSparesOthers) {
  velmor::testing::TempDir dir;
  velmor::testing::TempDir elsewhere;
  NamedSleeper plain(dir.path(), "velmor-client");
  NamedSleeper second(dir.path(), "velmor-client");
  // An adapter whose file was replaced or removed since it started: the kernel's link reads
  // ".../velmor-client (deleted)".
  NamedSleeper removed(elsewhere.path(), "velmor-client");
  fs::remove(elsewhere.path() / "velmor-client");
  // Started through a link named like the adapter: its command name is the adapter's, its
  // executable is not.
  fs::create_directory(dir.path() / "through-link");
  fs::create_symlink(dir.path() / "sleeper", dir.path() / "through-link" / "velmor-client");
  NamedSleeper linked(dir.path(), "sleeper", {}, dir.path() / "through-link" / "velmor-client");

  std::vector<std::pair<std::string, std::unique_ptr<NamedSleeper>>> spared;
  for (const char* name :
       {"xvelmor-client-y", "my-velmor-client-backup-tool", "notvelmor-clientx",
        "velmor-client-old", "velmor-client.exe", "Velmor-Client", "velmor-app"}) {
    spared.emplace_back(name, std::make_unique<NamedSleeper>(dir.path(), name));
  }

  const auto start = std::chrono::steady_clock::now();
  terminate_running_adapters();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Ended means gone or a zombie by the time the call returns.
  EXPECT_TRUE(plain.ended());
  EXPECT_TRUE(second.ended());
  EXPECT_TRUE(removed.ended());
  EXPECT_FALSE(linked.ended());
  for (const auto& [name, sleeper] : spared) EXPECT_FALSE(sleeper->ended()) << name;
}

TEST(AdapterProcessTermination, SparesAnotherUsersAdapter) {
  if (::getuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  velmor::testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  NamedSleeper foreign(dir.path(), "velmor-client",
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  auto processes = running_processes();
  auto it = std::find_if(processes.begin(), processes.end(),
                         [&](const RunningProcess& p) { return p.pid == foreign.pid(); });
  ASSERT_NE(it, processes.end());
  EXPECT_FALSE(it->of_this_user);
  terminate_running_adapters();
  EXPECT_FALSE(foreign.ended());
}

TEST(AdapterProcessTermination, ACallerNamedLikeTheAdapterSparesItself) {
  velmor::testing::TempDir dir;
  // The caller's executable is named exactly like the adapter.
  fs::create_directory(dir.path() / "caller");
  const fs::path harness = dir.path() / "caller" / "velmor-client";
  fs::copy_file(VELMOR_HARNESS_PATH, harness);
  NamedSleeper adapter(dir.path(), "velmor-client");
  auto run = velmor::testing::run_child(harness.string(), {"terminate-adapters"});
  EXPECT_EQ(run.exit_code, 0) << "signal " << run.term_signal << ": " << run.err;
  EXPECT_EQ(run.out, "ok\n");
  EXPECT_TRUE(adapter.ended());

  // With nothing left to end, the call returns at once.
  const auto start = std::chrono::steady_clock::now();
  terminate_running_adapters();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(RunningProcesses, ShowsTheCallerWithItsUidAndExecutableName) {
  auto processes = running_processes();
  auto self = std::find_if(processes.begin(), processes.end(),
                           [](const RunningProcess& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, processes.end());
  EXPECT_TRUE(self->of_this_user);
  EXPECT_EQ(self->executable_name, fs::read_symlink("/proc/self/exe").filename().string());
}

TEST(RunningProcesses, ANonDumpableAdapterOfTheUserIsKnownByItsName) {
  // The adapter makes itself non-dumpable, which hides its executable link from every process
  // but root's; both processes here run as `nobody`, as a user's program and adapter would.
  constexpr uid_t kNobody = 65534;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t adapter = ::fork();
  ASSERT_GE(adapter, 0);
  if (adapter == 0) {
    ::close(ready[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    ::prctl(PR_SET_NAME, "velmor-client");
    ::prctl(PR_SET_DUMPABLE, 0);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  const pid_t looker = ::fork();
  ASSERT_GE(looker, 0);
  if (looker == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    for (const auto& p : running_processes()) {
      if (p.pid == adapter) ::_exit(p.executable_name == "velmor-client" ? 0 : 4);
    }
    ::_exit(5);
  }
  int status = 0;
  ::waitpid(looker, &status, 0);
  ::kill(adapter, SIGKILL);
  ::waitpid(adapter, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop to nobody; 4: name unread; 5: not listed";
}

}  // namespace
}  // namespace velmor::platform
