// The release check offers only a newer (or an allowed older) release whose metadata is whole
// and safe; everything else is either no offer or an update error, never a failed status.
#include "velmor/app/status/active_release_check.hpp"

#include <gtest/gtest.h>

#include "velmor/app/status/semantic_version.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;

// The table rows sit around this version: 1.2.5 and 1.2.6-rc.1 rank below it, 1.2.6+build.7 just
// above it and 1.3.0 well above it. A change here shifts which rows count as newer, so the tables
// must move with it.
constexpr std::string_view kInstalled = "1.2.6";
// An update error is this prefix followed by one reason, so the tables below hold the reason
// alone.
constexpr std::string_view kPrefix = "Velmor could not verify update availability: ";

// Builds a release that is newer than kInstalled and passes every metadata check, then applies the
// changes. Each test can therefore break one field and know that nothing else caused the outcome.
json release(json changes = json::object()) {
  json r = {{"version", "1.3.0"},
            {"required", false},
            {"download_url", "https://downloads.example/velmor-1.3.0?sig=1"},
            {"release_notes", "Fixes"},
            {"size_bytes", 1048576},
            {"updater_signature", std::string(64, 's')},
            {"updater_target", "linux-x86_64"},
            {"checksum_sha256", std::string(64, 'a')}};
  for (auto& [k, v] : changes.items()) {
    // A null stands for "leave this key out", so {"required", nullptr} tests a missing key. A
    // literal JSON null cannot be put into a field through this helper.
    if (v.is_null()) {
      r.erase(k);
    } else {
      r[k] = v;
    }
  }
  return r;
}

// No row here may produce an error. A reply that is null, empty, an array, or has a number as its
// version counts as no offer. An older release needs allow_downgrade as the boolean true, since
// the text "true" is not accepted, and it is then marked as a rollback.
TEST(ActiveReleaseCheck, VersionTable) {
  const struct {
    json reply;
    bool offered;
    bool rollback;
  } cases[] = {
      {json(nullptr), false, false},
      {json::object(), false, false},
      {json{{"version", 130}}, false, false},
      {json::array({release()}), false, false},
      {release({{"version", "v1.3.0"}}), true, false},
      {release({{"version", "vv1.3.0"}}), true, false},
      {release({{"version", "1.3.0-beta.1"}}), true, false},
      {release({{"version", "1.2.6"}}), false, false},
      {release({{"version", "1.2.6+build.7"}}), true, false},  // build metadata breaks the tie
      {release({{"version", "1.2.6-rc.1"}}), false, false},
      {release({{"version", "1.2.5"}}), false, false},
      {release({{"version", "1.2.5"}, {"allow_downgrade", "true"}}), false, false},
      {release({{"version", "1.2.5"}, {"allow_downgrade", true}}), true, true},
      {release({{"version", "1.2.6-rc.1"}, {"allow_downgrade", true}}), true, true},
  };
  for (const auto& c : cases) {
    const auto check = evaluate_active_release(c.reply, kInstalled);
    EXPECT_EQ(check.update_error, "") << c.reply.dump();
    // The assertion stops the test before an empty release is dereferenced. It also keeps the
    // version lookup below to offered rows, which is needed because operator[] on a const json
    // requires the key to exist.
    ASSERT_EQ(check.release.has_value(), c.offered) << c.reply.dump();
    if (c.offered) {
      // The version is reported as the service wrote it: "v1.3.0" keeps its v although the
      // comparison accepts the prefix.
      EXPECT_EQ(check.release->latest_version, c.reply["version"].get<std::string>());
      EXPECT_EQ(check.release->is_rollback, c.rollback) << c.reply.dump();
      EXPECT_EQ(check.release->release_notes, "Fixes");
    }
  }
}

// Apart from the three version rows, each row keeps version 1.3.0, so the check gets past the
// comparison and reaches the metadata.
TEST(ActiveReleaseCheck, MetadataTable) {
  // Some rows come in pairs that mark a limit. A size of 9223372036854775807 is the largest signed
  // 64-bit value and is offered, while one more is treated as missing; 0 and -5 can be read but
  // count as incomplete. Signature length is measured after trimming: 63 characters with four
  // spaces around them make 67, yet fail, while 64 with the same spaces pass. The checksum is also
  // trimmed and may use upper-case hex digits.
  const struct {
    json changes;
    std::string error;  // empty: offered
  } cases[] = {
      {json{{"version", "v"}}, "The active release version is invalid."},
      {json{{"version", "1.3"}}, "The active release version is invalid."},
      {json{{"version", "01.3.0"}}, "The active release version is invalid."},
      {json{{"required", nullptr}}, "Active release is missing its required-update flag."},
      {json{{"required", "yes"}}, "Active release is missing its required-update flag."},
      {json{{"download_url", nullptr}}, "Active release is missing its download URL."},
      {json{{"release_notes", nullptr}}, "Active release is missing its release notes."},
      {json{{"release_notes", ""}}, ""},
      {json{{"size_bytes", nullptr}}, "Active release is missing its byte size."},
      {json{{"size_bytes", 1.5}}, "Active release is missing its byte size."},
      {json{{"size_bytes", "100"}}, "Active release is missing its byte size."},
      {json{{"size_bytes", 9223372036854775808ull}}, "Active release is missing its byte size."},
      {json{{"size_bytes", 9223372036854775807ll}}, ""},
      {json{{"size_bytes", 0}}, "Active release security metadata is incomplete."},
      {json{{"size_bytes", -5}}, "Active release security metadata is incomplete."},
      {json{{"updater_signature", nullptr}}, "Active release is missing its updater signature."},
      {json{{"updater_target", 3}}, "Active release is missing its platform target."},
      {json{{"checksum_sha256", nullptr}}, "Active release is missing its checksum."},
      {json{{"checksum_sha256", "  " + std::string(64, 'F') + " \n"}}, ""},
      {json{{"checksum_sha256", std::string(63, 'a')}},
       "Update checksum must be a 64-character SHA-256 hex digest."},
      {json{{"checksum_sha256", std::string(65, 'a')}},
       "Update checksum must be a 64-character SHA-256 hex digest."},
      {json{{"checksum_sha256", std::string(63, 'a') + "g"}},
       "Update checksum must be a 64-character SHA-256 hex digest."},
      {json{{"download_url", "not a url"}}, "Update download URL must be a full HTTPS URL."},
      {json{{"download_url", "http://downloads.example/x"}}, "Update download URL must use HTTPS."},
      {json{{"download_url", "https://u@downloads.example/x"}},
       "Update download URL cannot contain embedded credentials."},
      {json{{"download_url", "https://:pw@downloads.example/x"}},
       "Update download URL cannot contain embedded credentials."},
      {json{{"download_url", "https://downloads.example/x#frag"}},
       "Update download URL cannot contain a fragment."},
      {json{{"updater_signature", "  " + std::string(63, 's') + "  "}},
       "Active release security metadata is incomplete."},
      {json{{"updater_signature", "  " + std::string(64, 's') + "  "}}, ""},
      {json{{"updater_target", " \t"}}, "Active release security metadata is incomplete."},
  };
  for (const auto& c : cases) {
    const auto check = evaluate_active_release(release(c.changes), kInstalled);
    // An offer and an error exclude each other, so both branches check both fields.
    if (c.error.empty()) {
      EXPECT_TRUE(check.release.has_value()) << c.changes.dump() << ": " << check.update_error;
      EXPECT_EQ(check.update_error, "");
    } else {
      EXPECT_FALSE(check.release.has_value()) << c.changes.dump();
      EXPECT_EQ(check.update_error, std::string(kPrefix) + c.error) << c.changes.dump();
    }
  }
}

// Version 1.2.6 equals the installed one, so the check ends there without an error. If metadata
// were read first, the missing required flag or the text in size_bytes would be reported for a
// release nobody is going to install.
TEST(ActiveReleaseCheck, ReleaseThatIsNotNewerIsNeverInspectedFurther) {
  const auto check =
      evaluate_active_release(json{{"version", "1.2.6"}, {"size_bytes", "broken"}}, kInstalled);
  EXPECT_FALSE(check.release.has_value());
  EXPECT_EQ(check.update_error, "");
}

// The release itself is whole, so the error can come only from "1.2", which lacks its third
// number.
TEST(ActiveReleaseCheck, InvalidInstalledVersionIsReported) {
  const auto check = evaluate_active_release(release(), "1.2");
  EXPECT_EQ(check.update_error, std::string(kPrefix) + "The installed Velmor version is invalid.");
}

// Numeric identifiers compare as numbers, so beta.2 is below beta.11 although text order would
// reverse them. Ranking build metadata above the plain version goes beyond SemVer, which ignores
// it for precedence; the 1.2.6+build.7 offer in VersionTable depends on this.
TEST(SemanticVersion, PrecedenceFollowsSemVer) {
  // Each entry is lower than the next (the SemVer 2.0.0 precedence example, plus build order).
  const char* ordered[] = {"1.0.0-alpha",
                           "1.0.0-alpha.1",
                           "1.0.0-alpha.beta",
                           "1.0.0-beta",
                           "1.0.0-beta.2",
                           "1.0.0-beta.11",
                           "1.0.0-rc.1",
                           "1.0.0",
                           "1.0.0+build.1",
                           "1.0.0+build.2",
                           "1.0.1",
                           "1.10.0",
                           "18446744073709551615.0.0"};
  // Thirteen entries give twelve neighbouring pairs, and the condition i + 1 keeps the second
  // index inside the array. A new entry must be inserted at its exact rank.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = SemanticVersion::parse(ordered[i]);
    const auto b = SemanticVersion::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
  }
  // The largest accepted number is 18446744073709551615, the unsigned 64-bit maximum, and one more
  // is refused instead of wrapping to 0. A leading v is refused here too, although the release
  // check tolerates it, so that leniency does not belong in the parser.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", " 1.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "1..3", "18446744073709551616.0.0", "1.2.3-a..b", "v1.2.3"}) {
    EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmor::app
