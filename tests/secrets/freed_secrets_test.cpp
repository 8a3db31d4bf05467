// No freed block of the client holds a secret: marker secrets go through a record save and load,
// the bridge's renewal and a command's, a status refresh, authenticated requests (one with a PIN in
// its body), the authenticated POSTs of passwords, the account deletion and its reply, page
// messages with passwords and a PIN through the page channel, and a switchboard handshake with one
// request, while every block the process frees is searched for them. The service stand-in's own
// threads are exempt: their copies are the service's side.

#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "velmor/app/account/account_deletion.hpp"
#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/app/export/account_export.hpp"
#include "velmor/app/export/export_delivery.hpp"
#include "velmor/app/export/vault_export.hpp"
#include "velmor/app/shell/command_dispatcher.hpp"
#include "velmor/app/shell/page_channel.hpp"
#include "velmor/app/shell/page_origin.hpp"
#include "velmor/app/shell/shell_constants.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/base64.hpp"
#include "velmor/base/hex.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/records/storage_key.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/core/session/bridge_session.hpp"
#include "velmor/ipc/switchboard_listener.hpp"
#include "velmor/testing/adapter_client.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/freed_block_scanner.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor {
namespace {

using testing::StandInReply;

// Each marker is searched as it is; the seed, the storage key and the switchboard secret also in
// the encoded forms the client keeps them in.
constexpr std::string_view kSeed = "SeedMarker-SeedMarker-SeedMarker";         // 32 bytes
constexpr std::string_view kStorageKey = "StoreKeyMarker-StoreKeyMarker-SK";   // 32 bytes
// Copied whole into a fixed-size key in the handshake test, so it must not grow longer than that
// array.
constexpr std::string_view kSwitchboard = "SwitchMarker-SwitchMarker-Switch";  // 32 bytes
constexpr std::string_view kVaultPassphrase = "VaultPassMarker-0001";
constexpr std::string_view kMappedPassphrase = "MappedPassMarker-0002";
constexpr std::string_view kAuthSecret = "AuthSecretMarker-0003";
constexpr std::string_view kPin = "PinMarker-424242";
// The vault id is in no marker list, so freed copies of it are not reported.
constexpr std::string_view kVault = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";

// A token of the service's form whose signature part is `marker`.
std::string marked_token(const testing::TestSession& who, std::string_view marker,
                         std::chrono::seconds lifetime) {
  // The text is cut just after its last dot and the marker takes the place of the signature:
  // a.b.sig becomes a.b.marker. The parts before it keep the subject, the session and the lifetime
  // they were made with.
  std::string token = testing::make_session_token(who.sub, who.sid, lifetime);
  token.resize(token.rfind('.') + 1);
  token += marker;
  return token;
}

// Derives the whole identity from the marker seed, so that the public key, the installation id and
// the encoded private key belong together as they would for a real installation.
testing::TestInstallation marked_installation() {
  testing::TestInstallation inst;
  std::copy(kSeed.begin(), kSeed.end(), inst.seed.begin());
  std::array<std::uint8_t, 64> secret{};
  crypto_sign_seed_keypair(inst.public_key.data(), secret.data(), inst.seed.data());
  // In libsodium an Ed25519 secret key begins with the seed, so this scratch copy is wiped.
  // sodium_memzero is used because the compiler may drop a plain memset of an array that is not
  // read again.
  sodium_memzero(secret.data(), secret.size());
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), inst.public_key.data(), inst.public_key.size());
  // The id is the prefix followed by the SHA-256 of the public key in lower-case hex.
  inst.install_id = "ins_" + hex_lower(digest);
  inst.private_key_base64 = base64url_encode(inst.seed);
  return inst;
}

// The middle of an encoded form: long enough to be unmistakable, clear of padding and of the
// bits the neighbouring bytes share.
std::string middle(const std::string& encoded) {
  // In base64 four characters hold three bytes, so starting at 4 skips exactly three bytes, and 24
  // characters cover the next 18. A text shorter than 4 characters would make substr throw.
  return encoded.substr(4, 24);
}

class FreedSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [name, value] = testing::no_session_bus_env();  // keys in the HOME's files
    setenv(name.c_str(), value.c_str(), 1);
    // Must come before identity.credentials() below, so that the credentials are made from the
    // marked installation.
    identity.installation = marked_installation();

    // A fallback storage key that is itself a marker.
    auto key = StorageKey::from_bytes(text_bytes(kStorageKey));
    ASSERT_TRUE(key);
    ASSERT_TRUE(write_fallback_key(kStoredCredentialsLabel, *key));
    // The key is read back to get its text form as the client holds it, and the middle of that
    // text becomes a marker too. The first test in the assertion is for an error, the second for a
    // key that is not there.
    auto key_text = read_fallback_key(kStoredCredentialsLabel);
    ASSERT_TRUE(key_text && *key_text);

    // A prefix of 20 bytes also finds a copy of the secret that was cut short. The four token
    // markers at the end are written out again in the marked_token calls below; if one were
    // changed in a single place, the scan would look for a text that never occurs and the test
    // would pass without checking anything.
    markers = {std::string(kSeed.substr(0, 20)),
               middle(identity.installation.private_key_base64),
               std::string(kStorageKey.substr(0, 20)),
               middle(std::string((*key_text)->view())),
               std::string(kSwitchboard.substr(0, 20)),
               std::string(kVaultPassphrase),
               std::string(kMappedPassphrase),
               std::string(kAuthSecret),
               std::string(kPin),
               "AccessMarker0AAAAAAAA",
               "RefreshMarker0BBBBBBB",
               "RenewedAccessMarkerCC",
               "RenewedRefreshMarkerD"};

    credentials = identity.credentials(service.url());
    credentials.access_token =
        SecretString(marked_token(identity, "AccessMarker0AAAAAAAA", std::chrono::hours(1)));
    // The refresh token is given 720 hours, which is 30 days, against the access token's single
    // hour.
    credentials.refresh_token =
        SecretString(marked_token(identity, "RefreshMarker0BBBBBBB", std::chrono::hours(720)));
    credentials.account_auth_secret = SecretString(kAuthSecret);
    credentials.vault_id = SecretString(kVault);
    credentials.vault_passphrase = SecretString(kVaultPassphrase);
    // A second vault puts a passphrase into the map as well, so that the map's own storage is
    // covered besides the single field.
    passphrase_map_insert(credentials.vault_passphrases, "vlt_second", kMappedPassphrase);

    // Put together before any scan starts, so its temporaries are freed unwatched. The finished
    // text holds both renewed tokens in plain form, and as a member it is freed only with the
    // fixture, after the scan.
    renewal_reply = nlohmann::json{
        {"access_token", marked_token(identity, "RenewedAccessMarkerCC", std::chrono::hours(1))},
        {"refresh_token", marked_token(identity, "RenewedRefreshMarkerD", std::chrono::hours(720))},
        {"vault_id",
         std::string(
             kVault)}}.dump();
    service.set_default("POST", "/api/v1/auth/refresh",
                        StandInReply::text(200, renewal_reply, "application/json"));
    service.set_default("GET", "/health", StandInReply::text(200, "ok"));
    service.set_default(
        "GET", "/api/v1/me",
        StandInReply::json(200, {{"email", "a@example.com"}, {"vault_id", kVault}}));
    service.set_default("GET", "/api/v1/vaults", StandInReply::json(200, nlohmann::json::array()));
    service.set_default("GET", "/api/v1/messages",
                        StandInReply::json(200, nlohmann::json::array()));
    service.set_default("POST", std::string(endpoints::kPasscodeVerify),
                        StandInReply::json(200, {{"valid", true}}));
  }

  // Fails with every hit: the marker, the block's size and the stack that freed it.
  void expect_no_hits(testing::FreedBlockScan& scan) {
    // Call this once the objects under test are gone, because a secret in a block that is still
    // allocated is not a hit. ADD_FAILURE does not stop the loop, so one run lists every hit.
    for (const auto& hit : scan.finish()) {
      ADD_FAILURE() << "a freed block of " << hit.block_size << " bytes held marker " << hit.marker
                    << "; freed at:\n"
                    << hit.stack;
    }
  }

  // Declared first so that the temporary home exists before the other members are made and is
  // removed after them.
  testing::TempHome home;
  testing::ServiceStandIn service;
  testing::TestSession identity;
  std::vector<std::string> markers;
  StoredCredentials credentials;
  std::string renewal_reply;
};

TEST_F(FreedSecrets, RecordsRequestsRenewalAndStatusLeaveNoSecretInFreedMemory) {
  Runtime runtime;
  HttpClient client;
  // Starts after the runtime and the HTTP client exist. Both are declared earlier and so outlive
  // the scan, as do the fixture's credentials; what is searched are the blocks freed by the steps
  // in between.
  testing::FreedBlockScan scan(markers);

  ASSERT_TRUE(save_stored_credentials(credentials));
  {
    // This step and those after it have a block of their own, so that their results are destroyed,
    // and their memory freed, before the scan is finished.
    auto loaded = load_stored_credentials();
    ASSERT_TRUE(loaded && *loaded);
  }
  {
    auto reply = app::authenticated_json_request(credentials, "GET", "/api/v1/me");
    ASSERT_TRUE(reply);
  }
  {
    auto valid = app::verify_recovery_pin(credentials, kPin);
    ASSERT_TRUE(valid);
  }
  {
    // The session is built from a fresh load of the record and not from the fixture's credentials,
    // so the path from file to live session is searched too.
    auto stored = load_stored_credentials();
    ASSERT_TRUE(stored && *stored);
    auto session = bridge_session_from_stored(**stored);
    ASSERT_TRUE(session);
    auto state = (*session)->state;
    // As after a 401: renewed whatever the token's times.
    SeenPair seen(state->secrets.access_token.clone(), state->secrets.generation);
    // block_on runs the renewal to its end on the runtime, and the pair is moved in, so no second
    // copy of the access token stays in this block.
    auto renewed = runtime.block_on(renew_session(state, client, std::move(seen)));
    ASSERT_TRUE(renewed) << renewed.error().message();
  }
  {
    // A command's own renewal of the pair.
    auto outcome = app::post_token_refresh(credentials);
    // The outcome is a variant, and holding StoredCredentials means that the renewal went through;
    // any other alternative ends the test here.
    ASSERT_TRUE(std::holds_alternative<StoredCredentials>(outcome));
  }
  {
    app::StatusEnvironment environment;
    // Supplies the marker as the switchboard secret. It is created while the scan runs, so the
    // blocks it used are searched when freed; the literal it is copied from lies in static storage
    // and is never freed.
    environment.switchboard_secret = []() -> Result<SecretBytes> {
      return SecretBytes(text_bytes(kSwitchboard));
    };
    auto status = app::collect_client_status(std::nullopt, environment);
    ASSERT_TRUE(status) << status.error().message();
  }
  expect_no_hits(scan);
}

TEST_F(FreedSecrets, PasswordPostsDeletionAndPageCommandsLeaveNoSecretInFreedMemory) {
  // Long enough that every plain buffer holding one would live on the heap and outgrow itself.
  constexpr std::string_view kAccountPassword = "AccountPasswordMarker-0004-padding-beyond-30";
  constexpr std::string_view kOldPassword = "OldPasswordMarker-0006-padding-beyond-thirty";
  constexpr std::string_view kNewPassword = "NewPasswordMarker-0007-padding-beyond-thirty";
  constexpr std::string_view kStatusToken =
      "StatusTokenMarker-0005-0123456789abcdef0123456789abcdef0123456789abcdef";
  // The markers are the leading parts of the long texts above, so a copy that loses its padding is
  // still found. This list belongs to this test alone and takes the place of the fixture's
  // markers.
  const std::vector<std::string> secrets = {
      "AccountPasswordMarker-0004", "OldPasswordMarker-0006", "NewPasswordMarker-0007",
      "StatusTokenMarker-0005",     std::string(kPin),        std::string(kVaultPassphrase),
      std::string(kAuthSecret),     "AccessMarker0AAAAAAAA",  std::string(kSeed.substr(0, 20))};
  constexpr std::string_view kThing = "/api/v1/thing";
  service.set_default("POST", std::string(kThing), StandInReply::json(200, {{"ok", true}}));
  // The reply carries a secret of its own, the status token, so the way back from the service is
  // searched as well as the way out.
  service.set_default("POST", std::string(endpoints::kAccountDelete),
                      StandInReply::json(200, {{"receipt", {{"receipt_id", "rcpt_1"}}},
                                               {"status_token", kStatusToken}}));
  service.set_default("POST", std::string(endpoints::kAccountPassword),
                      StandInReply::json(200, nlohmann::json::object()));
  // The deletion and the page commands below are not handed the credentials, so the stored record
  // has to be in place before they run.
  ASSERT_TRUE(save_stored_credentials(credentials));

  Runtime runtime;
  auto context = std::make_shared<app::CommandContext>();
  context->environment.default_gateway_url = service.url();
  context->environment.switchboard_secret = []() -> Result<SecretBytes> {
    return SecretBytes(text_bytes(kSwitchboard));
  };
  // The second argument runs a task at once on the thread that hands it over, as the test has no
  // window loop to post it to.
  const app::CommandDispatcher dispatcher(
      runtime, [](std::function<void()> fn) { fn(); }, context);
  // The window handler answers every message with a JSON null, since only invoke messages are of
  // interest here. The channel works through the dispatcher, which is therefore declared before
  // it.
  const app::PageChannel channel(
      dispatcher,
      [](const app::WindowMessage&) -> Result<nlohmann::json, std::string> {
        return nlohmann::json();
      },
      std::string(app::trusted_page_origin()));
  const std::string document = app::page_start_uri();
  // The page's messages are the test's own texts: made before the scan, dropped after it.
  const std::string password_message =
      R"({"kind":"invoke","cmd":"client_change_passphrase","args":{"oldPassphrase":")" +
      std::string(kOldPassword) + R"(","newPassphrase":")" + std::string(kNewPassword) + R"("}})";
  const std::string pin_message =
      R"({"kind":"invoke","cmd":"client_verify_passcode","args":{"passcode":")" +
      std::string(kPin) + R"("}})";
  nlohmann::json tree = nlohmann::json::object();
  tree["passphrase"] = "";
  // The reference points at the string inside the tree and stays valid as long as that member is
  // neither replaced nor removed.
  std::string& tree_password = tree["passphrase"].get_ref<std::string&>();
  // Room for the whole password is set aside now, so the later assign fills this buffer in place.
  // Without it the string might have to grow while the scan runs.
  tree_password.reserve(kAccountPassword.size());
  {
    // The scan lives in an inner scope, so it is over before the page messages, the tree and the
    // other plain texts of the test are freed.
    testing::FreedBlockScan scan(secrets);
    {
      // One body serves three ways of posting it, and at the end of this block it is freed under
      // the scan like everything else made here.
      const SecretString body = secret_json_object({{"passphrase", kAccountPassword}});
      EXPECT_TRUE(app::authenticated_post_json_body(credentials, kThing, body));
      EXPECT_TRUE(app::authenticated_post_text(credentials, kThing, body));
      EXPECT_TRUE(app::authenticated_post_body_outcome(credentials, kThing, body));
      // A body in an ordinary tree is the caller's to wipe; the writer keeps no copy of it.
      tree_password.assign(kAccountPassword);
      // These two calls take the tree itself, so the JSON text with the password is produced
      // inside the client and its buffers are searched.
      EXPECT_TRUE(app::authenticated_post_json(credentials, kThing, tree));
      EXPECT_TRUE(app::authenticated_post_json_outcome(credentials, kThing, tree));
      wipe_plain_string(tree_password);
    }
    {
      // The password exists only as a temporary SecretString, and the reply with the status token
      // is dropped at the end of the block, so both are freed before the check.
      auto reply = app::request_account_deletion(SecretString(kAccountPassword));
      ASSERT_TRUE(reply) << reply.error().message();
    }
    for (const std::string* message : {&password_message, &pin_message}) {
      // A promise can be fulfilled only once, so each message gets a new one.
      std::promise<Result<std::string, std::string>> answered;
      channel.on_message(app::shell_constants::kMainWindowLabel, document, *message,
                         [&answered](Result<std::string, std::string> answer) {
                           answered.set_value(std::move(answer));
                         });
      // Blocks until the channel has answered. This is also what keeps the callback's reference to
      // answered valid, since the promise is not destroyed before the value has arrived. A message
      // left without an answer would make the test hang.
      auto answer = answered.get_future().get();
      EXPECT_TRUE(answer) << answer.error();
    }
    expect_no_hits(scan);
  }
}

TEST_F(FreedSecrets, SwitchboardHandshakeAndRequestLeaveNoSecretInFreedMemory) {
  testing::TempDir dir;
  asio::io_context io;
  // Without outstanding work io.run() would return at once, and the thread would be gone before
  // the listener starts.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });

  // The handler sends the request's payload back as the reply, so the same text crosses the
  // encrypted channel in both directions.
  class Echo final : public ipc::IpcRequestHandler {
   public:
    asio::awaitable<ipc::IpcReply> handle(ipc::IpcRequest request) override {
      // Moved and not copied, so the handler adds no buffer of its own to what the scan sees.
      co_return std::move(request.payload);
    }
  };
  testing::Key32 secret{};
  // This copy lies on the stack, so it never appears among the freed blocks.
  std::copy(kSwitchboard.begin(), kSwitchboard.end(), secret.begin());
  {
    testing::FreedBlockScan scan(markers);
    {
      ipc::ListenerOptions options;
      options.endpoint_dir = dir.path();
      // The listener runs on the io thread while this thread plays its client, and both sides are
      // given the same secret, without which the handshake could not succeed.
      auto handle = ipc::start_switchboard_listener(io.get_executor(),
                                                    *ipc::SwitchboardSecret::from_bytes(secret),
                                                    std::make_shared<Echo>(), options);
      ASSERT_TRUE(handle);
      auto adapter = testing::AdapterClient::connect(handle->socket_path());
      ASSERT_TRUE(adapter);
      ASSERT_TRUE(adapter->handshake(secret));
      ASSERT_TRUE(adapter->request("echo:hello"));
      // The client leaves first, then the listener is stopped. The io thread is still running at
      // this point, so it can carry out whatever work the stop leaves to it.
      adapter->close();
      handle->stop();
    }
    expect_no_hits(scan);
  }
  // Dropping the guard lets run() return when it is out of work, and stop() makes it return even
  // if some is left. The join must come before io is destroyed, because the thread refers to it.
  guard.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace velmor
namespace velmor {
namespace {

// Runs the three exports one after another under a single scan: the account document, one vault
// and the delivery by mail. The fixture's markers are searched together with the two passwords
// that are used here.
TEST_F(FreedSecrets, ExportsLeaveNoPasswordInFreedMemory) {
  constexpr std::string_view kAccountPassword = "AccountPasswordMarker-05";
  constexpr std::string_view kExportPassphrase = "ExportPassMarker-0006";
  service.set_default("POST", std::string(endpoints::kAccountExport),
                      StandInReply::json(200, {{"page", 1}}));
  service.set_default("GET", std::string(endpoints::kVaultExport),
                      StandInReply::text(200, "{\"memories\":[]}"));
  // The delivery takes three replies that must agree: this one names the id del_1 and the vault it
  // expects, the next accepts that vault's upload under the same id, and the last reports the
  // finished delivery as sent. Another id here would leave the two later paths without a matching
  // reply.
  service.set_default(
      "POST", std::string(endpoints::kExportDelivery),
      StandInReply::json(
          200, {{"id", "del_1"}, {"status", "uploading"}, {"expected_vaults", {kVault}}}));
  service.set_default("POST", "/api/v1/account/export-delivery/del_1/vaults/" + std::string(kVault),
                      StandInReply::empty(200));
  service.set_default("POST", "/api/v1/account/export-delivery/del_1/finalize",
                      StandInReply::json(200, {{"status", "sent"}}));
  ASSERT_TRUE(save_stored_credentials(credentials));
  // The list is complete before the scan starts, because a plain copy of a marker freed while it
  // runs would count as a hit. Being declared first, it also outlives the scan.
  std::vector<std::string> all = markers;
  all.emplace_back(kAccountPassword);
  all.emplace_back(kExportPassphrase);
  testing::FreedBlockScan scan(all);
  {
    // No dialog: the document is built and dropped unsaved.
    auto saved = app::export_account({}, SecretString(kAccountPassword));
    ASSERT_TRUE(saved) << saved.error().message();
  }
  {
    // The empty first argument again means that there is no dialog. The passphrase goes in as a
    // temporary, which is destroyed at the end of this statement.
    auto saved = app::export_vault({}, kVault, SecretString(kExportPassphrase));
    ASSERT_TRUE(saved) << saved.error().message();
  }
  {
    VaultPassphraseMap passphrases;
    // The map is keyed by the vault id that the service's reply expects, so the passphrase is
    // there for the one vault to be uploaded.
    passphrase_map_assign(passphrases, kVault, kExportPassphrase);
    auto reply = app::request_email_export(SecretString(kAccountPassword), passphrases);
    ASSERT_TRUE(reply) << reply.error().message();
  }
  // By now the three blocks have closed, so the results and the passphrase map have been freed and
  // searched.
  expect_no_hits(scan);
}

}  // namespace
}  // namespace velmor
