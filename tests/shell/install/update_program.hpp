#pragma once
// The real program installed in a temporary root, signed in against the service stand-in, with
// the updater's test settings pointing at a loopback HTTPS release host: the shared set-up of the
// update checks in the real program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../shell_fixture.hpp"
#include "../test_install.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/testing/release_host.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::testing {

inline constexpr const char* kTestVaultId = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The arguments a process runs with, its program path first.
inline std::vector<std::string> command_line(pid_t pid) {
  const std::string raw = file_bytes("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < raw.size();) {
    const std::size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    start = end == std::string::npos ? raw.size() : end + 1;
  }
  return args;
}

class UpdateProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bridge serves the stored session, and the install drains it.
    ASSERT_TRUE(store_signed_in_session(session.home(), user, service, kTestVaultId));
  }

  // The updater's test settings: the release host's origin and its CA.
  Env updater_settings() const {
    return {{"VELMOR_TEST_UPDATER_ORIGINS", host.origin()},
            {"VELMOR_TEST_CA_FILE", host.ca_file().string()}};
  }

  // The recovery status once the launch reconciliation has ended.
  static nlohmann::json reconciled_status(AppProcess& app) {
    return page_value(app,
                      "const m = await import(" + nlohmann::json(page_event_module()).dump() +
                          ");"
                          "const s = await m.invoke('client_update_telemetry_status');"
                          "return s.launch_reconciled ? s : null;",
                      std::chrono::seconds(60));
  }

  ServiceStandIn service;
  TestSession user;
  ShellSession session{"1280x900x24"};
  ReleaseHost host;
  TestInstall install;
};

}  // namespace velmor::testing
