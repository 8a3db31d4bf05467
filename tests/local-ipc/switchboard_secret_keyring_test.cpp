// The switchboard secret with a real Secret Service that cannot give it: a locked login keyring,
// and a service that holds its name but never answers. The secret then lives in the fallback
// file, the switchboard starts, and the store is asked again later.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velmor/base/base64.hpp"
#include "velmor/ipc/switchboard_secret.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/unanswering_secret_service.hpp"

namespace velmor::ipc {
namespace {

using Clock = std::chrono::steady_clock;

std::string secret_text(const SwitchboardSecret& s) {
  return base64_encode_string(Base64Form::standard_no_padding, s.key());
}

TEST(SwitchboardSecretSilentStore, TheSecretLivesInTheFileAndTheStoreIsAskedAgainLater) {
  // Before anything asks for the credential store: the probe finds this bus's service.
  testing::UnansweringSecretService service;
  ASSERT_TRUE(service.ready());
  testing::TempHome home;

  auto first = load_or_create_switchboard_secret();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GT(service.calls(), 0u);
  EXPECT_EQ(testing::read_file(home.program_dir() / kSwitchboardSecretFileName),
            secret_text(*first));

  // Later loads (each routing operation makes one) take the file at once.
  const unsigned calls_before = service.calls();
  const auto second_start = Clock::now();
  auto second = load_or_create_switchboard_secret();
  const auto second_took = Clock::now() - second_start;
  ASSERT_TRUE(second);
  EXPECT_EQ(secret_text(*second), secret_text(*first));
  EXPECT_LT(second_took, std::chrono::milliseconds(1000)) << "the later load waited for the store";

  // The service is asked again on a thread of its own, within a minute of the time-out.
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (service.calls() == calls_before && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(service.calls(), calls_before) << "the store was never asked again";
}

bool on_path(const char* program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

TEST(SwitchboardSecretLockedKeyring, TheSwitchboardStartsWithTheSameSecretOnEveryStart) {
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon") || !on_path("gdbus")) {
    GTEST_SKIP() << "needs dbus-run-session, gnome-keyring-daemon and gdbus";
  }
  testing::TempHome home;
  // A private bus with a gnome-keyring whose login keyring is locked, as on a desktop whose
  // automatic login never unlocks it; then two starts of the real switchboard listener.
  const std::string script = R"sh(
    echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    # The daemon takes its name on the bus after it returns; asking the service before that
    # would start a second one.
    owned() {
      gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true
    }
    tries=0
    until owned; do
      tries=$((tries + 1)); [ "$tries" -lt 600 ] || exit 2
      sleep 0.05
    done
    gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets \
      -m org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" \
      >/dev/null || exit 3
    locked=$(gdbus call --session -d org.freedesktop.secrets \
      -o /org/freedesktop/secrets/collection/login -m org.freedesktop.DBus.Properties.Get \
      org.freedesktop.Secret.Collection Locked)
    [ "$locked" = "(<true>,)" ] || exit 4
    "$1" ipc-serve --home "$2" </dev/null || exit 5
    "$1" ipc-serve --home "$2" </dev/null
  )sh";
  testing::ChildOptions options;
  options.timeout = std::chrono::seconds(60);
  auto run = testing::run_child(
      "/usr/bin/dbus-run-session",
      {"--", "/bin/sh", "-c", script, "sh", VELMOR_HARNESS_PATH, home.path().string()}, options);
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The listener's lines; the keyring daemon, started on the bus, may write lines of its own.
  std::vector<std::string> starts;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("{", 0) == 0) starts.push_back(line);
  }
  ASSERT_EQ(starts.size(), 2u) << run.out;
  EXPECT_NE(starts[0].find("\"pipe_name\":\"velmor-kvx-"), std::string::npos) << starts[0];
  EXPECT_EQ(starts[1], starts[0]);
  const auto file = testing::read_file(home.program_dir() / kSwitchboardSecretFileName);
  EXPECT_EQ(file.size(), 43u);
}

}  // namespace
}  // namespace velmor::ipc
