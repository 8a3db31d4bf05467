// The update check against the service stand-in: the signed release record and the updater
// endpoint's manifest must agree before anything is kept for the download.
#include "velmor/app/updater/update_check.hpp"

#include <gtest/gtest.h>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/updater/checked_update.hpp"
#include "velmor/app/updater/release_signature.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/testing/minisign_fixture.hpp"
#include "velmor/testing/updater_manifest.hpp"

namespace velmor::app {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kReleasePath = "/api/v1/releases/active";
// This computer's target with its system and processor as path segments ("linux/x86_64").
const std::string kEndpointPath = [] {
  // Only the first '-' is replaced: "linux-x86_64" becomes "linux/x86_64". The target must contain
  // one, since the result of find() is used as an index without a check. The last segment, 1.2.6,
  // is the running version.
  std::string target(release_target());
  target[target.find('-')] = '/';
  return "/api/v1/releases/updater/" + target + "/1.2.6";
}();

TEST(UpdateCheckParts, EndpointPathAndComparator) {
  EXPECT_EQ(updater_endpoint_path("1.2.6"), kEndpointPath);

  // A leading "v" is accepted, and a pre-release ranks below its release, so 1.2.6 to 1.2.6-rc.1
  // is a downgrade. Allowing downgrades admits older versions but not the running one again, and a
  // version that does not parse is refused either way.
  const struct {
    const char* running;
    const char* offered;
    bool plain;      // without allow_downgrade
    bool downgrade;  // with it
  } cases[] = {
      {"1.2.6", "1.4.0", true, true},           {"1.2.6", "v1.4.0", true, true},
      {"1.2.6", "1.2.6", false, false},         {"1.2.6", "1.2.5", false, true},
      {"1.2.6", "1.2.6-rc.1", false, true},     {"1.2.6-rc.1", "1.2.6", true, true},
      {"1.2.6+b.1", "1.2.6+b.2", true, true},  // equal precedence: build metadata decides
      {"1.2.6", "not-a-version", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater_version_comparator(false)(c.running, c.offered), c.plain)
        << c.running << " -> " << c.offered;
    EXPECT_EQ(updater_version_comparator(true)(c.running, c.offered), c.downgrade)
        << c.running << " -> " << c.offered << " (downgrade allowed)";
  }
}

class UpdateCheck : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // client_check_update refuses to start until the launch reconciliation is done. The base SetUp
    // runs first, as it prepares the signed-in session the checks need.
    state.launch_reconciled = true;
  }

  // A record of the service's form, attested with the development key.
  static ordered_json record(std::string version = "1.4.0", bool allow_downgrade = false) {
    // The record is made in two passes: first with an empty attestation, then signed once its
    // decoded form is known. The checksum is in upper case here but signed in lower case below, so
    // each successful check also covers the normalisation.
    ordered_json r = {
        {"id", "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e"},
        {"version", version},
        {"download_url", "https://updates.velmor.invalid/velmor-" + version + ".tar.gz?t=1"},
        {"release_notes", "Fixes"},
        {"required", true},
        {"size_bytes", 1048576},
        {"checksum_sha256", std::string(64, 'A')},
        {"updater_signature", std::string(100, 's')},
        {"release_attestation_signature", ""},
        {"updater_target", std::string(release_target())},
        {"allow_downgrade", allow_downgrade}};
    // Going through the real decoder makes the signed text use the values the check itself will
    // decode. The outer result tells whether decoding worked, the inner optional whether there is
    // a release at all.
    auto decoded = decode_active_release(r.dump());
    EXPECT_TRUE(decoded.ok() && decoded->has_value());
    const ActiveRelease& a = **decoded;
    r["release_attestation_signature"] = testing_support::minisign_keys().sign(
        release_attestation_message(a, a.size_bytes, std::string(64, 'a')));
    return r;
  }

  // The manifest that agrees with `r`.
  static ordered_json manifest(const ordered_json& r) {
    return testing::updater_manifest_for(r, "Fixes", "2026-12-01T00:00:00Z");
  }

  void offer(const ordered_json& r, testing::StandInReply endpoint_reply) {
    // The check asks for the record first and for the manifest only if the record passes, so the
    // second reply may stay unused.
    service.script("GET", kReleasePath, testing::StandInReply::json(200, r));
    service.script("GET", kEndpointPath, std::move(endpoint_reply));
  }

  bool slot_filled() {
    // The lock is held for this one read and released on return. A test that holds it itself
    // should read the slot directly instead of calling this.
    auto held = state.pending_update_lock.lock();
    return state.pending_update.has_value();
  }

  // Leaves a checked update in the slot, as an earlier successful check would.
  void fill_slot() {
    // Runs a real check and does not write the slot by hand, so it needs a signed-in session and
    // launch_reconciled set. A failed ASSERT leaves only this helper, not the calling test.
    const ordered_json r = record();
    offer(r, testing::StandInReply::json(200, manifest(r)));
    auto checked = client_check_update(state);
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    ASSERT_TRUE(slot_filled());
  }

  SecureUpdaterState state;
};

TEST_F(UpdateCheck, AgreedUpdateIsOfferedAndKeptWithoutTheCheckHeaders) {
  // Set beforehand so that the false seen after the check proves that the check cleared it.
  state.restart_ready = true;
  const ordered_json r = record();
  offer(r, testing::StandInReply::json(200, manifest(r)));
  auto checked = client_check_update(state);
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  ASSERT_TRUE(checked->has_value());
  // Compares the serialized text, so the order of the members counts too. The download URL,
  // checksum and signatures are not part of this result; they stay on the updater's side.
  EXPECT_EQ(serialize_update_check_result(**checked),
            R"({"id":"0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e","version":"1.4.0",)"
            R"("release_notes":"Fixes","required":true,"size_bytes":1048576,"is_rollback":false})");
  EXPECT_FALSE(state.restart_ready.load());

  // One GET of the endpoint, bearer first, then the four proof headers in their order.
  auto requests = service.requests_to("GET", kEndpointPath);
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> ours;
  // Keeps only the bearer and the x-velmor- headers, in the order received, so headers added by
  // the HTTP library do not affect the comparison.
  for (const auto& name : requests[0].header_names()) {
    if (name == "authorization" || name.rfind("x-velmor-", 0) == 0) ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"authorization", "x-velmor-install-id",
                                            "x-velmor-proof-timestamp", "x-velmor-proof-nonce",
                                            "x-velmor-proof-signature"}));
  EXPECT_EQ(bearer_of(requests[0]), "Bearer " + std::string(credentials.access_token.view()));
  // The proof is checked with the installation's public key against the session id and the path,
  // so a proof made for another path or session would not pass.
  EXPECT_TRUE(testing::proof_verifies(requests[0], session.installation.public_key, session.sid,
                                      std::string(kEndpointPath)));

  // Held to the end of the test because `kept` refers into the slot.
  auto held = state.pending_update_lock.lock();
  ASSERT_TRUE(state.pending_update.has_value());
  const CheckedUpdate& kept = *state.pending_update;
  EXPECT_EQ(kept.validated.release.id, "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e");
  // The record carried 64 times 'A'; the kept checksum is the lower-case form, the one the
  // attestation was signed over.
  EXPECT_EQ(kept.validated.checksum, std::string(64, 'a'));
  EXPECT_EQ(kept.public_key, testing_support::kDevelopmentPublicKey);
  // Only scheme and host are pinned, without path or query, while the download URL itself is kept
  // whole, with its "?t=1".
  EXPECT_EQ(kept.pinned_origins, std::vector<std::string>{"https://updates.velmor.invalid"});
  EXPECT_EQ(kept.update.download_url().serialize(), r["download_url"].get<std::string>());
  // The bearer and the proof headers belong to the check alone; the kept update must not carry
  // them into the download.
  EXPECT_TRUE(kept.update.request_headers().empty());
}

TEST_F(UpdateCheck, ManifestMustAgreeWithTheRecord) {
  const ordered_json r = record();
  // Builds a new agreeing manifest for each call and changes one member. A null value removes the
  // member, so this helper cannot express a member that is present but null.
  auto changed = [&](const char* member, ordered_json value) {
    ordered_json m = manifest(r);
    if (value.is_null()) {
      m.erase(member);
    } else {
      m[member] = std::move(value);
    }
    return m;
  };
  const std::string kBlocked(kManifestDisagreesText);
  // Only the version allows another spelling. The size must be a JSON number, and the checksum
  // must be written as in the record: the record has 'A', so the same digest written with 'a' is
  // refused.
  const struct {
    const char* name;
    ordered_json manifest;
    bool agrees;
  } cases[] = {
      {"leading v on the version", changed("version", "v1.4.0"), true},
      {"size as a string of its digits", changed("size_bytes", "1048576"), false},
      {"no allow_downgrade", changed("allow_downgrade", nullptr), false},
      {"checksum in its normalised form", changed("checksum_sha256", std::string(64, 'a')), false},
      {"another download URL", changed("url", "https://updates.velmor.invalid/other.tar.gz"),
       false},
      {"another signature", changed("signature", std::string(100, 't')), false},
      {"another release id", changed("release_id", "another"), false},
      {"another size", changed("size_bytes", 1048577), false},
  };
  // The order of the rows matters: the first one agrees and fills the slot, so the refusal after
  // it shows that a disagreement empties a filled slot.
  for (const auto& c : cases) {
    offer(r, testing::StandInReply::json(200, c.manifest));
    auto checked = client_check_update(state);
    if (c.agrees) {
      ASSERT_TRUE(checked.ok()) << c.name << ": " << checked.error().message();
      EXPECT_TRUE(checked->has_value()) << c.name;
      EXPECT_TRUE(slot_filled()) << c.name;
    } else {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().message(), kBlocked) << c.name;
      EXPECT_FALSE(slot_filled()) << c.name;
    }
  }
}

TEST_F(UpdateCheck, NothingOfferedEmptiesTheSlot) {
  // No active release: the endpoint is not asked.
  fill_slot();
  // fill_slot() already asked the endpoint once, so the later comparison is with this count and
  // not with zero.
  const std::size_t endpoint_before = service.count("GET", kEndpointPath);
  // A JSON null as the body is how the service says that no release is active. It is a normal
  // answer, so the check succeeds without a value.
  service.script("GET", kReleasePath, testing::StandInReply::json(200, nullptr));
  auto none = client_check_update(state);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(slot_filled());
  EXPECT_EQ(service.count("GET", kEndpointPath), endpoint_before);

  // A valid record, but the endpoint offers nothing.
  fill_slot();
  // The endpoint's 204 ends the same way as a missing release: no error, nothing offered, and the
  // update kept earlier is dropped.
  offer(record(), testing::StandInReply::empty(204));
  auto nothing = client_check_update(state);
  ASSERT_TRUE(nothing.ok()) << nothing.error().message();
  EXPECT_FALSE(nothing->has_value());
  EXPECT_FALSE(slot_filled());
}

TEST_F(UpdateCheck, ReleaseWhoseIdIsNoUuidIsNeverOffered) {
  fill_slot();
  ordered_json r = record();
  // The decoder accepts this id, as the next lines assert; it is client_check_update that insists
  // on a UUID. The id is not in the attested text, so the attestation is valid and the id remains
  // the only ground for refusal.
  r["id"] = "release-1.4.0";
  auto decoded = decode_active_release(r.dump());
  ASSERT_TRUE(decoded.ok() && decoded->has_value());
  r["release_attestation_signature"] = testing_support::minisign_keys().sign(
      release_attestation_message(**decoded, (*decoded)->size_bytes, std::string(64, 'a')));
  const std::size_t endpoint_before = service.count("GET", kEndpointPath);
  offer(r, testing::StandInReply::json(200, manifest(r)));
  auto refused = client_check_update(state);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kIncompleteReleaseText);
  EXPECT_FALSE(slot_filled());
  // The unchanged count shows that the record is refused before the endpoint is asked, although a
  // matching manifest was ready.
  EXPECT_EQ(service.count("GET", kEndpointPath), endpoint_before);
}

TEST_F(UpdateCheck, RollbackOnlyWhenTheRecordAllowsIt) {
  // 1.2.5 is older than the running 1.2.6, so it is offered only because the attested record sets
  // allow_downgrade.
  const ordered_json allowed = record("1.2.5", true);
  offer(allowed, testing::StandInReply::json(200, manifest(allowed)));
  auto rollback = client_check_update(state);
  ASSERT_TRUE(rollback.ok()) << rollback.error().message();
  ASSERT_TRUE(rollback->has_value());
  EXPECT_TRUE((*rollback)->is_rollback);

  const ordered_json refused = record("1.2.5", false);
  offer(refused, testing::StandInReply::json(200, manifest(refused)));
  auto none = client_check_update(state);
  ASSERT_TRUE(none.ok()) << none.error().message();
  // Without the flag the older version counts as nothing to offer, not as an error. The slot held
  // the rollback from the first half, so finding it empty shows that this check cleared it.
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(slot_filled());
}

TEST_F(UpdateCheck, EndpointFailuresAndNoRedirect) {
  const ordered_json r = record();
  const struct {
    const char* name;
    testing::StandInReply reply;
    // Left empty where only the common prefix is checked, as for the repeated member, whose detail
    // is not fixed here.
    std::string error;
  } cases[] = {
      {"server error", testing::StandInReply::json(500, {{"error", "down"}}),
       "Secure update check failed: HTTP 500"},
      {"redirect not followed",
       testing::StandInReply::empty(302).header("Location", service.url() + "/elsewhere"),
       "Secure update check failed: HTTP 302"},
      {"not an object", testing::StandInReply::json(200, ordered_json::array()),
       "Secure update check failed: the update manifest is not a JSON object"},
      {"repeated member",
       testing::StandInReply::text(200, R"({"version":"1.4.0","version":"1.5.0"})",
                                   "application/json"),
       ""},
  };
  for (const auto& c : cases) {
    // Filled anew for each case, since each failure empties the slot and the next case would
    // otherwise prove nothing.
    fill_slot();
    offer(r, c.reply);
    auto checked = client_check_update(state);
    ASSERT_FALSE(checked.ok()) << c.name;
    if (c.error.empty()) {
      // rfind with position 0 can match only at the start, so this tests for the prefix.
      EXPECT_EQ(checked.error().message().rfind("Secure update check failed: ", 0), 0u)
          << c.name << ": " << checked.error().message();
    } else {
      EXPECT_EQ(checked.error().message(), c.error) << c.name;
    }
    EXPECT_FALSE(slot_filled()) << c.name;
  }
  EXPECT_EQ(service.count("GET", "/elsewhere"), 0u);
}

TEST_F(UpdateCheck, GatewayWithTrailingSlashesReachesTheSameEndpoint) {
  StoredCredentials slashed = credentials.clone();
  // Three slashes at the end must all go: a plain join would give "////api/v1/..." and the request
  // target compared below would differ.
  slashed.gateway_url = SecretString(service.url() + "///");
  ASSERT_TRUE(save_stored_credentials(slashed));
  const ordered_json r = record();
  offer(r, testing::StandInReply::json(200, manifest(r)));
  auto checked = client_check_update(state);
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  auto requests = service.requests_to("GET", kEndpointPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kEndpointPath);
}

TEST_F(UpdateCheck, SessionAndStateRefusals) {
  // A session from before installation proofs.
  fill_slot();
  StoredCredentials old = credentials.clone();
  // The other credentials stay, so the session is still signed in and only the installation's id
  // and key are lacking.
  old.install_id = SecretString();
  old.install_private_key = SecretString();
  ASSERT_TRUE(save_stored_credentials(old));
  // Counted after fill_slot(), whose own requests would otherwise hide whether the refused check
  // sent something.
  const std::size_t sent_before = service.requests().size();
  auto no_key = client_check_update(state);
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().message(), "this session predates installation proof; sign in again");
  EXPECT_FALSE(slot_filled());
  EXPECT_EQ(service.requests().size(), sent_before);
  // Restores complete credentials, which the next fill_slot() needs for a successful check.
  sign_in_again();

  // While the launch reconciliation runs nothing is touched.
  fill_slot();
  // Both flags are set after fill_slot(): its successful check would clear restart_ready, and it
  // would be refused with launch_reconciled at false.
  state.restart_ready = true;
  state.launch_reconciled = false;
  const std::size_t asked = service.requests().size();
  auto reconciling = client_check_update(state);
  ASSERT_FALSE(reconciling.ok());
  EXPECT_EQ(reconciling.error().message(), kStillReconcilingText);
  // Unlike the other refusals in this test, this one leaves the slot and the restart flag as they
  // were.
  EXPECT_TRUE(slot_filled());
  EXPECT_TRUE(state.restart_ready.load());
  EXPECT_EQ(service.requests().size(), asked);

  // Signed out.
  state.launch_reconciled = true;
  // The slot is still filled from the step before, so its being empty afterwards comes from the
  // signed-out check.
  ASSERT_TRUE(mark_signed_out());
  auto signed_out = client_check_update(state);
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().message(), "Sign in before checking for updates.");
  EXPECT_FALSE(slot_filled());
}

TEST_F(UpdateCheck, SecondCheckReplacesOrEmptiesTheFirst) {
  const ordered_json first = record("1.4.0");
  offer(first, testing::StandInReply::json(200, manifest(first)));
  ASSERT_TRUE(client_check_update(state).ok());
  const ordered_json second = record("1.5.0");
  offer(second, testing::StandInReply::json(200, manifest(second)));
  ASSERT_TRUE(client_check_update(state).ok());
  {
    // The inner scope releases the lock before slot_filled() takes it again further down.
    auto held = state.pending_update_lock.lock();
    ASSERT_TRUE(state.pending_update.has_value());
    EXPECT_EQ(state.pending_update->validated.release.version, "1.5.0");
  }
  // The failure is already in the record request. An update that an earlier check approved is not
  // kept as a fallback: 1.5.0 is gone after this.
  service.script("GET", kReleasePath, testing::StandInReply::json(503, {{"error", "down"}}));
  EXPECT_FALSE(client_check_update(state).ok());
  EXPECT_FALSE(slot_filled());
}

}  // namespace
}  // namespace velmor::app
