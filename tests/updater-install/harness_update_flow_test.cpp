// The update from another process, as the end-to-end scripts drive it: `velmor-harness
// bridge-serve` with the updater's test settings checks, downloads from the loopback HTTPS
// release host, installs into a temporary install root and restarts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "velmor/app/updater/active_release.hpp"
#include "velmor/app/updater/release_signature.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/minisign_fixture.hpp"
#include "velmor/testing/release_archive.hpp"
#include "velmor/testing/release_host.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::app {
namespace {

class HarnessUpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both processes keep their secrets under this HOME: no credential store for either.
    ASSERT_TRUE(save_stored_credentials(session.credentials(service.url())));
  }
  velmor::testing::TempHome home;
  platform::ScopedCredentialStoreOverride no_store{nullptr};
  velmor::testing::ServiceStandIn service;
  velmor::testing::TestSession session;
};

// The next line of `child` that starts with `prefix`; none when the output ends first.
std::optional<std::string> line_starting(velmor::testing::LineChild& child,
                                         std::string_view prefix) {
  while (auto line = child.read_line(std::chrono::seconds(60))) {
    if (line->rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

TEST_F(HarnessUpdateFlow, BridgeServeChecksDownloadsInstallsAndRestarts) {
  velmor::testing::ReleaseHost host;
  velmor::testing::TempDir parent;
  const std::filesystem::path root = parent.path() / "velmor";
  std::filesystem::create_directories(root);
  std::ofstream(root / "velmor-install-root") << "";
  std::ofstream(root / "velmor-app") << "old program";
  const auto archive = velmor::testing::make_tar_gz(
      {{"velmor-app", velmor::testing::ArchiveEntry::Kind::file, "new program", 0755},
       {"velmor-install-root", velmor::testing::ArchiveEntry::Kind::file, "", 0644}});
  const std::string artifact(archive.begin(), archive.end());
  host.serve("/velmor-1.4.0.tar.gz", velmor::testing::ReleaseReply::artifact(artifact));

  auto& keys = testing_support::minisign_keys();
  nlohmann::ordered_json r = {{"id", "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e"},
                              {"version", "1.4.0"},
                              {"download_url", host.origin() + "/velmor-1.4.0.tar.gz"},
                              {"release_notes", ""},
                              {"required", false},
                              {"size_bytes", artifact.size()},
                              {"checksum_sha256", sha256_hex(artifact)},
                              {"updater_signature", keys.sign(artifact)},
                              {"release_attestation_signature", ""},
                              {"updater_target", "linux-x86_64"},
                              {"allow_downgrade", false}};
  auto decoded = decode_active_release(r.dump());
  ASSERT_TRUE(decoded.ok() && decoded->has_value());
  r["release_attestation_signature"] =
      keys.sign(release_attestation_message(**decoded, artifact.size(), sha256_hex(artifact)));
  service.set_default("GET", "/api/v1/releases/active",
                      velmor::testing::StandInReply::json(200, r));
  service.set_default(
      "GET", "/api/v1/releases/updater/linux/x86_64/1.2.6",
      velmor::testing::StandInReply::json(
          200, {{"version", r["version"]},
                {"url", r["download_url"]},
                {"signature", r["updater_signature"]},
                {"notes", ""},
                {"pub_date", ""},
                {"release_id", r["id"]},
                {"release_attestation_signature", r["release_attestation_signature"]},
                {"size_bytes", r["size_bytes"]},
                {"checksum_sha256", r["checksum_sha256"]},
                {"allow_downgrade", false}}));
  service.set_default("POST", "/api/v1/releases/progress",
                      velmor::testing::StandInReply::json(200, nlohmann::json::object()));

  velmor::testing::TempDir runtime_dir;
  const std::vector<std::string> args = {
      "bridge-serve", "--runtime-dir", runtime_dir.path().string(), "--origins",
      host.origin(),  "--ca-file",     host.ca_file().string(),     "--install-root",
      root.string()};
  velmor::testing::LineChild serve(
      VELMOR_HARNESS_PATH, args,
      velmor::testing::ChildOptions{{velmor::testing::no_session_bus_env()}, "", {}});
  ASSERT_EQ(line_starting(serve, R"({"event":"reconciled")"), R"({"event":"reconciled"})");
  ASSERT_TRUE(serve.write_line("command 0 client_restart_for_update"));
  EXPECT_EQ(line_starting(serve, R"({"id":"0")"),
            R"({"id":"0","ok":false,"error":"No verified applied update is waiting for a )"
            R"(restart."})");
  ASSERT_TRUE(serve.write_line("command 1 client_check_update"));
  auto checked = line_starting(serve, R"({"id":"1")");
  ASSERT_TRUE(checked);
  EXPECT_NE(checked->find(R"("ok":true)"), std::string::npos) << *checked;

  ASSERT_TRUE(serve.write_line("command 2 client_download_update"));
  std::vector<std::string> progress;
  std::optional<std::string> line;
  while ((line = serve.read_line(std::chrono::seconds(60)))) {
    if (line->rfind(R"({"event":"update:progress")", 0) == 0) progress.push_back(*line);
    if (line->rfind(R"({"id":"2")", 0) == 0) break;
  }
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id":"2","ok":true,"result":null})");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_NE(progress[1].find(R"("status":"verified")"), std::string::npos) << progress[1];

  ASSERT_TRUE(serve.write_line("command 3 client_restart_for_update"));
  auto restart = line_starting(serve, R"({"event":"restart")");
  ASSERT_TRUE(restart);
  nlohmann::json expected_argv = nlohmann::json::array({VELMOR_HARNESS_PATH});
  for (const auto& a : args) expected_argv.push_back(a);
  EXPECT_EQ(nlohmann::json::parse(*restart)["argv"], expected_argv);
  EXPECT_EQ(serve.wait(), 0);
  std::ifstream installed(root / "velmor-app");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), "new program");
  EXPECT_EQ(service.requests_to("POST", "/api/v1/releases/progress").size(), 1u);
}

}  // namespace
}  // namespace velmor::app
