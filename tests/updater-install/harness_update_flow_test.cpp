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
#include "velmor/ipc/switchboard_secret.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/testing/adapter_client.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/minisign_fixture.hpp"
#include "velmor/testing/release_archive.hpp"
#include "velmor/testing/release_host.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"
#include "velmor/testing/updater_manifest.hpp"

namespace velmor::app {
namespace {

// Gives each test a stored sign-in and a service to talk to. A test calls offer() before it starts
// the bridge, so that the release, its manifest and the progress route are there when the first
// command asks for them.
class HarnessUpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both processes keep their secrets under this HOME: no credential store for either.
    ASSERT_TRUE(save_stored_credentials(session.credentials(service.url())));
  }

  // The service offers the release of `artifact` at the release host, and takes every
  // confirmation.
  void offer(velmor::testing::ReleaseHost& host, const std::string& artifact) {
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
    // The attestation signs a message built from the decoded release, so the record is decoded
    // once with an empty signature, and the real one is filled in afterwards. The routes are set
    // last, because they must carry the finished record.
    auto decoded = decode_active_release(r.dump());
    ASSERT_TRUE(decoded.ok() && decoded->has_value());
    r["release_attestation_signature"] =
        keys.sign(release_attestation_message(**decoded, artifact.size(), sha256_hex(artifact)));
    service.set_default("GET", "/api/v1/releases/active",
                        velmor::testing::StandInReply::json(200, r));
    // The manifest is made from the same record as the active release, so version, size, checksum
    // and signatures agree between the two answers. It is served for linux/x86_64 and 1.2.6 alone;
    // a request that names another version falls outside this route.
    service.set_default(
        "GET", "/api/v1/releases/updater/linux/x86_64/1.2.6",
        velmor::testing::StandInReply::json(200, velmor::testing::updater_manifest_for(r)));
    service.set_default("POST", "/api/v1/releases/progress",
                        velmor::testing::StandInReply::json(200, nlohmann::json::object()));
  }

  // Declared first, so that it is made before the other members and removed after them.
  velmor::testing::TempHome home;
  // This reaches the test process alone; the child gets no_session_bus_env() in its options
  // instead.
  platform::ScopedCredentialStoreOverride no_store{nullptr};
  velmor::testing::ServiceStandIn service;
  velmor::testing::TestSession session;
};

// The next line of `child` that starts with `prefix`; none when the output ends first.
std::optional<std::string> line_starting(velmor::testing::LineChild& child,
                                         std::string_view prefix) {
  // Lines that do not match are read and dropped, so waits must follow the order in which the
  // child prints. The 60 seconds are given to each line, not to the whole search.
  while (auto line = child.read_line(std::chrono::seconds(60))) {
    if (line->rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

// Drives one bridge through the whole update with numbered commands, each answered by a line with
// the same id. A restart is asked for twice: before anything is installed, where it must be
// refused, and after the download, where it ends the process.
TEST_F(HarnessUpdateFlow, BridgeServeChecksDownloadsInstallsAndRestarts) {
  velmor::testing::ReleaseHost host;
  velmor::testing::TempDir parent;
  const std::filesystem::path root = parent.path() / "velmor";
  std::filesystem::create_directories(root);
  // The marker that lets the install step accept this folder. Both streams are temporaries, so the
  // files are closed before the bridge starts.
  std::ofstream(root / "velmor-install-root") << "";
  std::ofstream(root / "velmor-app") << "old program";
  const auto archive = velmor::testing::make_tar_gz(
      {{"velmor-app", velmor::testing::ArchiveEntry::Kind::file, "new program", 0755},
       {"velmor-install-root", velmor::testing::ArchiveEntry::Kind::file, "", 0644}});
  // The host serves these bytes and offer() signs, measures and hashes the same ones, so the
  // download passes its checks.
  const std::string artifact(archive.begin(), archive.end());
  host.serve("/velmor-1.4.0.tar.gz", velmor::testing::ReleaseReply::artifact(artifact));

  offer(host, artifact);

  velmor::testing::TempDir runtime_dir;
  // Kept in a vector because the restart event must later name exactly these arguments.
  const std::vector<std::string> args = {
      "bridge-serve", "--runtime-dir", runtime_dir.path().string(), "--origins",
      host.origin(),  "--ca-file",     host.ca_file().string(),     "--install-root",
      root.string()};
  velmor::testing::LineChild serve(
      VELMOR_HARNESS_PATH, args,
      velmor::testing::ChildOptions{{velmor::testing::no_session_bus_env()}, "", {}});
  // Commands wait for this line. The search matches a prefix, but the comparison takes the whole
  // line, so extra members would fail it.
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
  // Read by hand, because line_starting would drop the progress events that come before the answer
  // to command 2.
  while ((line = serve.read_line(std::chrono::seconds(60)))) {
    if (line->rfind(R"({"event":"update:progress")", 0) == 0) progress.push_back(*line);
    if (line->rfind(R"({"id":"2")", 0) == 0) break;
  }
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id":"2","ok":true,"result":null})");
  // The first event is only counted; the last one is compared in full below.
  ASSERT_EQ(progress.size(), 2u);
  // The payload's members in the event's declared order.
  const std::string size = std::to_string(artifact.size());
  EXPECT_EQ(progress[1], R"({"event":"update:progress","payload":{"release_id":)"
                         R"("0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e","percent":100,"downloaded":)" +
                             size + R"(,"total":)" + size + R"(,"status":"verified"}})");

  ASSERT_TRUE(serve.write_line("command 3 client_restart_for_update"));
  auto restart = line_starting(serve, R"({"event":"restart")");
  ASSERT_TRUE(restart);
  // The program comes first and its nine arguments follow, ten entries in all, so whoever reads
  // the event can start the same bridge again.
  nlohmann::json expected_argv = nlohmann::json::array({VELMOR_HARNESS_PATH});
  for (const auto& a : args) expected_argv.push_back(a);
  EXPECT_EQ(nlohmann::json::parse(*restart)["argv"], expected_argv);
  // The bridge ends on its own after the restart event; no stop command is sent here.
  EXPECT_EQ(serve.wait(), 0);
  std::ifstream installed(root / "velmor-app");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), "new program");
  // Two progress events went to the output, but the service is told once.
  EXPECT_EQ(service.requests_to("POST", "/api/v1/releases/progress").size(), 1u);
}

// Makes the last step of the update fail and checks that the bridge goes on as before. The same
// request is forwarded before and after the failed install, so the second answer can be held
// against one that is known to have worked.
TEST_F(HarnessUpdateFlow, AFailedInstallLeavesTheBridgeServingTheSignedInUser) {
  // Routing needs the vault's passphrase in the stored session.
  StoredCredentials credentials = session.credentials(service.url());
  credentials.vault_passphrase = SecretString("default vault passphrase");
  // SetUp stored the credentials without a passphrase; they are stored again before the bridge
  // starts, so that it finds the full set.
  ASSERT_TRUE(save_stored_credentials(credentials));
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  service.set_default("POST", "/mcp",
                      velmor::testing::StandInReply::text(200, reply, "application/json"));

  velmor::testing::ReleaseHost host;
  velmor::testing::TempDir parent;
  // Without the marker the install step refuses the root and touches nothing.
  const std::filesystem::path root = parent.path() / "velmor";
  std::filesystem::create_directories(root);
  const auto archive = velmor::testing::make_tar_gz(
      {{"velmor-app", velmor::testing::ArchiveEntry::Kind::file, "new program", 0755},
       {"velmor-install-root", velmor::testing::ArchiveEntry::Kind::file, "", 0644}});
  const std::string artifact(archive.begin(), archive.end());
  host.serve("/velmor-1.4.0.tar.gz", velmor::testing::ReleaseReply::artifact(artifact));
  // The offer itself is sound: download and verification pass, which leaves the install as the
  // step that fails.
  offer(host, artifact);

  velmor::testing::TempDir runtime_dir;
  velmor::testing::LineChild serve(
      VELMOR_HARNESS_PATH,
      {"bridge-serve", "--runtime-dir", runtime_dir.path().string(), "--origins", host.origin(),
       "--ca-file", host.ca_file().string(), "--install-root", root.string()},
      velmor::testing::ChildOptions{{velmor::testing::no_session_bus_env()}, "", {}});
  std::string socket;
  bool reconciled = false;
  // The socket and the reconciled event may come in either order, so the loop runs until both are
  // seen. Each line has to be JSON: parse throws on anything else and the test fails.
  while (socket.empty() || !reconciled) {
    auto line = serve.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(line);
    const auto parsed = nlohmann::json::parse(*line);
    if (parsed.contains("socket")) socket = parsed["socket"].get<std::string>();
    if (parsed.value("event", "") == "reconciled") reconciled = true;
  }

  auto route = velmor::testing::run_harness({"route-id", "claude"});
  ASSERT_EQ(route.exit_code, 0) << route.err;
  // Cuts the line end that follows the printed id, which would otherwise become part of the route.
  const std::string route_id = route.out.substr(0, route.out.size() - 1);
  // Both processes look under the same HOME, so this is the key the bridge expects in the
  // handshake.
  auto secret = ipc::load_or_create_switchboard_secret();
  ASSERT_TRUE(secret.ok());
  velmor::testing::Key32 key{};
  std::copy(secret->key().begin(), secret->key().end(), key.begin());
  // An assistant's first request on a fresh connection: the forwarded answer, or what came
  // back instead.
  auto forwarded = [&]() -> std::string {
    // Each call connects anew, so the second one does not lean on a connection from before the
    // install. A step that fails gives its own text, which then shows up in the failed comparison.
    auto adapter = velmor::testing::AdapterClient::connect(socket);
    if (!adapter || !adapter->handshake(key)) return "no connection";
    auto answer = adapter->request(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"claude","version":"1.0"}}})",
        route_id);
    if (!answer) return "no answer";
    return answer->kind + " " + std::string(answer->payload.begin(), answer->payload.end());
  };
  // Proves that forwarding works before the update is tried; without it the last check could not
  // tell what the install changed.
  ASSERT_EQ(forwarded(), "Response " + reply);

  ASSERT_TRUE(serve.write_line("command 1 client_check_update"));
  auto checked = line_starting(serve, R"({"id":"1")");
  ASSERT_TRUE(checked);
  ASSERT_NE(checked->find(R"("ok":true)"), std::string::npos) << *checked;
  ASSERT_TRUE(serve.write_line("command 2 client_download_update"));
  auto downloaded = line_starting(serve, R"({"id":"2")");
  ASSERT_TRUE(downloaded);
  const auto answer = nlohmann::json::parse(*downloaded);
  EXPECT_EQ(answer["ok"], false);
  // The start of the message is fixed, the reason after it is left open.
  EXPECT_EQ(answer.value("error", "").rfind("The verified update could not be installed: ", 0), 0u)
      << *downloaded;
  std::vector<std::string> sent;
  for (const auto& request : service.requests_to("POST", "/api/v1/releases/progress")) {
    const auto body = request.json_body();
    // Gives "verified" when error_code is null and "failed install_failed" when it is set. The
    // body is const, so both members must be present to be read.
    sent.push_back(
        body["status"].get<std::string>() +
        (body["error_code"].is_null() ? "" : " " + body["error_code"].get<std::string>()));
  }
  // The order matters: the download was confirmed as verified first, and the failure came after
  // it.
  EXPECT_EQ(sent, (std::vector<std::string>{"verified", "failed install_failed"}));
  ASSERT_TRUE(serve.write_line("command 3 client_update_telemetry_status"));
  auto recovery = line_starting(serve, R"({"id":"3")");
  ASSERT_TRUE(recovery);
  // The failed install must not stay behind as an update that still waits for recovery.
  EXPECT_EQ(nlohmann::json::parse(*recovery)["result"]["pending_recovery"], false) << *recovery;
  EXPECT_FALSE(std::filesystem::exists(root / "velmor-app"));

  // The install drained the bridge; the signed-in user's assistants are served again.
  EXPECT_EQ(forwarded(), "Response " + reply);
  // One request from before the update and one from after: both answers came from the service
  // itself.
  EXPECT_EQ(service.count("POST", "/mcp"), 2u);

  // This bridge is still running, so it has to be told to end before its exit code can be read.
  ASSERT_TRUE(serve.write_line("stop"));
  EXPECT_EQ(serve.wait(), 0);
}

}  // namespace
}  // namespace velmor::app
