// The active release record: decoded strictly from the service's reply and validated step by
// step in a fixed order; the re-check answers whether the service still names exactly the
// checked release.
#include "velmor/app/updater/active_release.hpp"

#include <gtest/gtest.h>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/updater/checked_update.hpp"
#include "velmor/app/updater/release_signature.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/testing/minisign_fixture.hpp"

namespace velmor::app {
namespace {

using nlohmann::ordered_json;
using testing_support::kDevelopmentPublicKey;
using testing_support::MinisignKeys;

// Drives release records through decoding, validation, fetching and re-checking, and compares each
// result or exact error text. Records start as JSON from record_json, and decoded turns them into
// the struct. Signing comes after a test's changes to the fields, so a bad field is refused by its
// own step and not by the attestation; tests that edit a record after signing do it on purpose.
// The fetch tests script the service's reply before each call, and the re-check also needs a
// release that has already been validated.
constexpr std::string_view kActiveReleasePath = "/api/v1/releases/active";
// The only origin validation accepts in these tests. The default record's download_url lies on it,
// so a row fails on the URL only when it replaces that member.
const std::vector<std::string> kPinned = {"https://updates.velmor.invalid"};

// A whole record of the service's form; `changes` replace members (null removes one).
ordered_json record_json(const ordered_json& changes = ordered_json::object()) {
  // Both signatures are filler: 100 characters pass the presence checks, but the attestation can't
  // verify, so tests that expect a pass sign the record first. The target comes from
  // release_target(), so the record suits whichever platform runs the tests.
  ordered_json r = {{"id", "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e"},
                    {"version", "1.4.0"},
                    {"download_url", "https://updates.velmor.invalid/velmor-1.4.0.tar.gz?t=1"},
                    {"release_notes", "Fixes"},
                    {"required", false},
                    {"size_bytes", 1048576},
                    {"checksum_sha256", std::string(64, 'a')},
                    {"updater_signature", std::string(100, 's')},
                    {"release_attestation_signature", std::string(100, 'r')},
                    {"updater_target", std::string(release_target())},
                    {"allow_downgrade", false}};
  // Since null erases, a row such as {"size_bytes", nullptr} tests an absent member, not one whose
  // value is JSON null.
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      r.erase(key);
    } else {
      // A key the record lacks is added, which is how the row with "channel" and "extra" shows
      // that unknown members are tolerated.
      r[key] = value;
    }
  }
  return r;
}

// A non-void function can't use ASSERT, so a failed decode is reported by EXPECT and an empty
// record is returned for the caller to go on with.
ActiveRelease decoded(const ordered_json& json) {
  auto r = decode_active_release(json.dump());
  EXPECT_TRUE(r.ok() && r->has_value()) << json.dump();
  // The first star opens the result, the second the optional inside it, which is empty when the
  // service replied null.
  return r.ok() && r->has_value() ? **r : ActiveRelease{};
}

// Decoding has three outcomes: a record, a success without a record for a null reply, and an
// error. Well-formed JSON of the wrong shape gets the incomplete text, while text that can't be
// parsed gets the invalid JSON one.
TEST(ActiveReleaseDecoding, ReplyTable) {
  const std::string kIncomplete(kIncompleteReleaseText);
  // `active` is read only in rows with an empty error. The repeated-member row inserts text just
  // after the opening brace, giving {"version":"9.9.9","id":...,"version":"1.4.0",...}; it is
  // built as text because a JSON object in memory holds a key once.
  const struct {
    std::string body;
    bool active;
    std::string error;  // empty: decodes
  } cases[] = {
      {"null", false, ""},
      {" null\n", false, ""},
      {record_json().dump(), true, ""},
      {record_json({{"release_notes", nullptr}, {"allow_downgrade", nullptr}}).dump(), true, ""},
      {record_json({{"channel", "beta"}, {"extra", {1, 2}}}).dump(), true, ""},
      {"\"release\"", false, kIncomplete},
      {"42", false, kIncomplete},
      {"[]", false, kIncomplete},
      {record_json({{"size_bytes", nullptr}}).dump(), false, kIncomplete},
      {record_json({{"size_bytes", 1.5}}).dump(), false, kIncomplete},
      {record_json({{"size_bytes", -1}}).dump(), false, kIncomplete},
      {R"({"size_bytes":1e6})", false, kIncomplete},
      {record_json({{"size_bytes", "1048576"}}).dump(), false, kIncomplete},
      {record_json({{"required", nullptr}}).dump(), false, kIncomplete},
      {record_json({{"required", "false"}}).dump(), false, kIncomplete},
      {record_json({{"allow_downgrade", 0}}).dump(), false, kIncomplete},
      {record_json({{"release_notes", 5}}).dump(), false, kIncomplete},
      {record_json({{"id", nullptr}}).dump(), false, kIncomplete},
      {record_json({{"release_attestation_signature", nullptr}}).dump(), false, kIncomplete},
      {record_json({{"updater_target", nullptr}}).dump(), false, kIncomplete},
      // A repeated member, valid JSON for lenient readers, fails to decode.
      {record_json().dump().insert(1, R"("version":"9.9.9",)"), false, kIncomplete},
      {"<html>", false, "invalid JSON in the service's reply"},
      // A number no numeric type holds is bad JSON too, not a thrown exception.
      {"1e99999", false, "invalid JSON in the service's reply"},
      {R"({"size_bytes":1e99999})", false, "invalid JSON in the service's reply"},
  };
  for (const auto& c : cases) {
    auto r = decode_active_release(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
      EXPECT_EQ(r->has_value(), c.active) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      // Compares only the start of the message, so a parser detail may follow the expected text.
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.body;
    }
  }
  // The table only shows that a record without these two optional members decodes; here the values
  // they take are checked.
  const ActiveRelease defaults =
      decoded(record_json({{"release_notes", nullptr}, {"allow_downgrade", nullptr}}));
  EXPECT_EQ(defaults.release_notes, "");
  EXPECT_FALSE(defaults.allow_downgrade);
  EXPECT_EQ(decoded(record_json()).size_bytes, 1048576u);
}

class ActiveReleaseValidation : public ::testing::Test {
 protected:
  // The attestations made with these keys verify under kDevelopmentPublicKey, which is why the
  // passing rows hand that key to validation.
  static MinisignKeys& keys() { return testing_support::minisign_keys(); }

  // The record with a release attestation made by the tool over its own fields.
  static ActiveRelease attested(const ordered_json& changes = ordered_json::object()) {
    // Decoded before signing, because the signed message is built from the struct's fields and not
    // from the JSON text.
    ActiveRelease r = decoded(record_json(changes));
    std::string checksum(64, 'a');
    // The message holds the normalised checksum: 64 capital A's and a line end are signed as 64
    // small a's. For a malformed checksum the 64 a's above stand in, so that a message can still
    // be built; such a record is refused for its checksum anyway.
    if (auto normal = validate_release_checksum(r.checksum_sha256)) checksum = *normal;
    r.release_attestation_signature =
        keys().sign(release_attestation_message(r, r.size_bytes, checksum));
    return r;
  }
};

// Rows with two faults pin the order of the steps: a bad id is reported before a bad version, and
// a bad version before a bad URL. Moving a step in the validator can therefore fail a row even if
// each check still works alone.
TEST_F(ActiveReleaseValidation, StepTable) {
  const std::string size_text =
      "The active update size must be between 1 byte and 536870912 bytes.";
  const std::string version_text = "The active update has an invalid semantic version.";
  const std::string this_target(release_target());
  // Picks a target that differs from the running one: a windows-x86_64 build gets linux-x86_64,
  // and other builds get windows-x86_64. The row is thus refused on either system.
  const std::string other_system =
      this_target == "windows-x86_64" ? "linux-x86_64" : "windows-x86_64";
  // Sizes pass from 1 to 536870912 (512 * 1024 * 1024), both ends included. 2^63, one more than a
  // signed 64-bit integer holds, has a text of its own instead of the range text. The updater
  // signature of blanks is 1 + 63 + 1 = 65 bytes long and is still refused as missing, so blanks
  // at the ends don't count towards its length.
  const struct {
    const char* name;
    ActiveRelease record;
    std::string error;  // empty: passes
  } cases[] = {
      {"whole", attested(), ""},
      {"id of 32 upper-case digits", attested({{"id", "0B7F3C525C1E4B8A9D0E2F6A1C3B4D5E"}}), ""},
      {"id in braces", attested({{"id", "{0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e}"}}), ""},
      {"id that is no UUID", attested({{"id", "rel-1.4.0"}}), std::string(kIncompleteReleaseText)},
      {"empty id", attested({{"id", ""}}), std::string(kIncompleteReleaseText)},
      {"id with one digit short", attested({{"id", "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5"}}),
       std::string(kIncompleteReleaseText)},
      {"bad id and bad version", attested({{"id", "1"}, {"version", "1.2"}}),
       std::string(kIncompleteReleaseText)},
      {"pre-release with build", attested({{"version", "2.0.0-beta.1+build.7"}}), ""},
      {"size 1", attested({{"size_bytes", 1}}), ""},
      {"size 512 MiB", attested({{"size_bytes", 536870912}}), ""},
      {"leading v", attested({{"version", "v1.2.3"}}), version_text},
      {"two parts", attested({{"version", "1.2"}}), version_text},
      {"leading zero", attested({{"version", "01.2.3"}}), version_text},
      {"leading space", attested({{"version", " 1.2.3"}}), version_text},
      {"bad version and bad URL", attested({{"version", "1.2"}, {"download_url", "http://x"}}),
       version_text},
      {"URL off the pinned origins", attested({{"download_url", "https://evil.example/x"}}),
       "The signed update URL is outside this app's pinned updater origins."},
      {"size 0", attested({{"size_bytes", 0}}), size_text},
      {"size above 512 MiB", attested({{"size_bytes", 536870913}}), size_text},
      {"size 2^63", attested({{"size_bytes", 9223372036854775808ull}}),
       "The active update has an invalid size."},
      {"checksum 63 digits", attested({{"checksum_sha256", std::string(63, 'a')}}),
       "The active update has an invalid SHA-256 checksum."},
      {"checksum 65 digits", attested({{"checksum_sha256", std::string(65, 'a')}}),
       "The active update has an invalid SHA-256 checksum."},
      {"checksum with g", attested({{"checksum_sha256", std::string(63, 'a') + "g"}}),
       "The active update has an invalid SHA-256 checksum."},
      {"updater signature of 63 bytes", attested({{"updater_signature", std::string(63, 's')}}),
       "The active update is missing its updater signature."},
      {"updater signature of blanks",
       attested({{"updater_signature", " " + std::string(63, 's') + "\n"}}),
       "The active update is missing its updater signature."},
      {"other processor", attested({{"updater_target", "linux-aarch64"}}),
       "The active update targets linux-aarch64, but this computer requires " + this_target + "."},
      {"another system's target", attested({{"updater_target", other_system}}),
       "The active update targets " + other_system + ", but this computer requires " + this_target +
           "."},
  };
  for (const auto& c : cases) {
    auto v = validate_active_release(c.record, kPinned, kDevelopmentPublicKey);
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().message();
      // The record comes back exactly as given, so an id in braces or in upper case is accepted
      // but not rewritten.
      EXPECT_EQ(v->release, c.record) << c.name;
      // The size bound is the record's own size, not the 512 MiB limit.
      EXPECT_EQ(v->size_bound, c.record.size_bytes) << c.name;
    } else {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(ActiveReleaseValidation, AttestationAndItsPresenceAreChecked) {
  // An upper-case checksum with a line end passes and comes out as 64 lower-case digits.
  ActiveRelease upper = attested({{"checksum_sha256", std::string(64, 'A') + "\n"}});
  auto v = validate_active_release(upper, kPinned, kDevelopmentPublicKey);
  ASSERT_TRUE(v.ok()) << v.error().message();
  // The normalised checksum is a separate field, for comparing with a computed digest.
  EXPECT_EQ(v->checksum, std::string(64, 'a'));
  EXPECT_EQ(v->release.checksum_sha256, std::string(64, 'A') + "\n");  // kept as received

  ActiveRelease missing = attested();
  // Set after signing, and one character too short to count as present. The missing text is
  // expected rather than the refusal text, so presence is checked before the signature is
  // verified.
  missing.release_attestation_signature = std::string(63, 'r');
  auto no_attestation = validate_active_release(missing, kPinned, kDevelopmentPublicKey);
  ASSERT_FALSE(no_attestation.ok());
  EXPECT_EQ(no_attestation.error().message(),
            "The active update is missing its signed release attestation.");

  // A rollback flag flipped without a new attestation.
  ActiveRelease flipped = attested();
  // The signature is genuine but was made over allow_downgrade = false. The refusal shows that the
  // flag is part of the signed message.
  flipped.allow_downgrade = true;
  auto refused = validate_active_release(flipped, kPinned, kDevelopmentPublicKey);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kAttestationRefusedText);

  // An untouched record checked under a different key gives the same text as an altered one, so
  // the message doesn't tell the two cases apart.
  auto other_key = validate_active_release(attested(), kPinned, keys().other_public_key());
  ASSERT_FALSE(other_key.ok());
  EXPECT_EQ(other_key.error().message(), kAttestationRefusedText);
}

// Gives the signed record as JSON, since the scripted service answers with JSON and the code under
// test must decode it itself.
class ActiveReleaseFetch : public SignedInTest {
 protected:
  static ordered_json attested_json(const ordered_json& changes = ordered_json::object()) {
    ordered_json j = record_json(changes);
    ActiveRelease r = decoded(j);
    // The message uses the default record's checksum of 64 a's directly. A caller that changes
    // checksum_sha256 must change this too, or the attestation covers a different checksum.
    j["release_attestation_signature"] = testing_support::minisign_keys().sign(
        release_attestation_message(r, r.size_bytes, std::string(64, 'a')));
    return j;
  }
};

TEST_F(ActiveReleaseFetch, AsksForThisPlatformWithTheSession) {
  // This record carries only the filler attestation, yet the fetch succeeds: fetching decodes the
  // record and leaves validation to a separate call.
  service.script("GET", kActiveReleasePath, testing::StandInReply::json(200, record_json()));
  auto fetched = fetch_active_release(stored());
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  // Checked apart from ok(), because a null reply is also a success and would leave nothing to
  // dereference below.
  ASSERT_TRUE(fetched->has_value());
  EXPECT_EQ(**fetched, decoded(record_json()));
  auto requests = service.requests_to("GET", kActiveReleasePath);
  ASSERT_EQ(requests.size(), 1u);
  // Scripts and lookups match the path without its query, so the target parameter has to be
  // checked on the recorded request.
  EXPECT_EQ(requests[0].target, "/api/v1/releases/active?target=" + std::string(release_target()));
  EXPECT_EQ(bearer_of(requests[0]), "Bearer " + std::string(credentials.access_token.view()));
  // Besides the bearer token, the request carries a proof that must verify with the installation's
  // public key and this session's id.
  EXPECT_TRUE(testing::proof_verifies(requests[0], session.installation.public_key, session.sid));

  // A repeated member in the raw reply, and a service error passed on in the request layer's words.
  service.script("GET", kActiveReleasePath,
                 testing::StandInReply::text(200, R"({"id":"a","id":"b"})", "application/json"));
  auto repeated = fetch_active_release(stored());
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().message(), kIncompleteReleaseText);
  service.script("GET", kActiveReleasePath,
                 testing::StandInReply::json(500, {{"error", "down"}, {"code", "E_DOWN"}}));
  auto failed = fetch_active_release(stored());
  ASSERT_FALSE(failed.ok());
  // rfind from position 0 tests for a prefix; whatever follows "down" is left open.
  EXPECT_EQ(failed.error().message().rfind("Server error (500): down", 0), 0u)
      << failed.error().message();
}

TEST_F(ActiveReleaseFetch, RecheckTellsWhetherTheSameReleaseIsStillActive) {
  // Kept as JSON so that the same record serves both as the checked release and as the service's
  // unchanged reply.
  const ordered_json checked_json = attested_json();
  auto validated = validate_active_release(decoded(checked_json), kPinned, kDevelopmentPublicKey);
  ASSERT_TRUE(validated.ok()) << validated.error().message();
  // Holds the validated release with the key and origins it was validated under; besides the
  // stored session, this is all the re-check receives.
  const CheckedUpdate checked{*validated, std::string(kDevelopmentPublicKey), kPinned, {}};

  ordered_json notes_changed = checked_json;
  // Edited after signing, yet the row expects a plain false and no refusal. The notes lie outside
  // the attestation but still count when the two records are compared.
  notes_changed["release_notes"] = "Other notes";
  ordered_json bad_version = checked_json;
  // The version step runs before the attestation step, so the outdated signature doesn't hide the
  // version error.
  bad_version["version"] = "v1.4.0";
  // A withdrawn release (a null reply) is an ordinary false, whereas a new record that fails
  // validation is an error and gives no answer either way.
  const struct {
    const char* name;
    testing::StandInReply reply;
    std::optional<bool> same;  // none: fails with `error`
    std::string error;
  } cases[] = {
      {"unchanged", testing::StandInReply::json(200, checked_json), true, ""},
      {"only the notes changed", testing::StandInReply::json(200, notes_changed), false, ""},
      {"withdrawn", testing::StandInReply::json(200, nullptr), false, ""},
      {"new record fails validation", testing::StandInReply::json(200, bad_version), std::nullopt,
       "The active update has an invalid semantic version."},
  };
  for (const auto& c : cases) {
    // Scripted just before the call it answers, so each row sees its own reply.
    service.script("GET", kActiveReleasePath, c.reply);
    auto same = recheck_active_release(stored(), checked);
    if (c.same) {
      ASSERT_TRUE(same.ok()) << c.name << ": " << same.error().message();
      EXPECT_EQ(*same, *c.same) << c.name;
    } else {
      ASSERT_FALSE(same.ok()) << c.name;
      EXPECT_EQ(same.error().message(), c.error) << c.name;
    }
  }
  // Four rows must make four requests; a re-check answered from the release already held would
  // leave the count lower.
  EXPECT_EQ(service.count("GET", kActiveReleasePath), std::size(cases));  // nothing cached
}

// Called without an argument, the function checks the built-in version; the argument lets the test
// supply others.
TEST(RunningPackageVersion, CanonicalOrRefused) {
  auto built = running_package_version();
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ(*built, velmor::installed_version());
  // Pre-release and build parts are kept in the returned version.
  EXPECT_EQ(*running_package_version("2.0.0-rc.1+b.7"), "2.0.0-rc.1+b.7");
  // In turn: a missing part, a leading v, nothing at all, and a leading zero in the minor number.
  for (std::string_view bad : {"1.2", "v1.2.6", "", "1.02.3"}) {
    auto refused = running_package_version(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().message(), "The running Velmor package has an invalid version.");
  }
}

}  // namespace
}  // namespace velmor::app
