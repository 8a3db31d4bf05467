/*
 * Turns the server's reply about the active release into a record that the updater may act on.
 * Decoding checks only the shape of the JSON; validation then checks the values, and the
 * attestation signature last, and gives back the record with its size bound and normalised
 * checksum. Rechecking runs the same fetch and validation again and compares the result with a
 * release checked earlier. "No active release" is a successful empty result, kept apart from
 * failures.
 */
#include "velmor/app/updater/active_release.hpp"

#include <nlohmann/json.hpp>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/status/semantic_version.hpp"
#include "velmor/app/updater/checked_update.hpp"
#include "velmor/app/updater/release_signature.hpp"
#include "velmor/app/updater/updater_origins.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/base/uuid_text.hpp"
#include "velmor/core/build_info.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;

constexpr std::string_view kInvalidVersionText =
    "The active update has an invalid semantic version.";
constexpr std::string_view kInvalidSizeText = "The active update has an invalid size.";
constexpr std::string_view kInvalidChecksumText =
    "The active update has an invalid SHA-256 checksum.";
constexpr std::string_view kMissingUpdaterSignatureText =
    "The active update is missing its updater signature.";
constexpr std::string_view kMissingAttestationText =
    "The active update is missing its signed release attestation.";
constexpr std::string_view kInvalidRunningVersionText =
    "The running Velmor package has an invalid version.";

// The version the running program was built as.
std::string_view package_version() {
  return installed_version();
}

// The member's value when it is present and of the wanted type; a wrong type is a decoding
// failure, an absent member is none.
struct Members {
  const json& object;
  // Set by any failed read and never cleared, so a caller can read all the members in a row and
  // test it once at the end. Values read before that test may be mere placeholders.
  bool failed = false;

  const json* find(std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  }
  std::string text(std::string_view name) {
    const json* v = find(name);
    if (v == nullptr || !v->is_string()) {
      failed = true;
      return {};
    }
    return v->get<std::string>();
  }
  // Only absence is forgiven: a member that is present but null or a number still sets failed.
  std::string optional_text(std::string_view name) {
    const json* v = find(name);
    if (v == nullptr) return {};
    return text(name);
  }
  // Without when_absent the member is required; with it, absence gives that value, but a wrong
  // type still fails.
  bool boolean(std::string_view name, std::optional<bool> when_absent = std::nullopt) {
    const json* v = find(name);
    if (v == nullptr && when_absent) return *when_absent;
    if (v == nullptr || !v->is_boolean()) {
      failed = true;
      return false;
    }
    return v->get<bool>();
  }
  // Only a plain non-negative integer: JSON readers keep fractions, exponent forms and
  // negative numbers out of the unsigned type.
  std::uint64_t unsigned_number(std::string_view name) {
    const json* v = find(name);
    if (v == nullptr || !v->is_number_unsigned()) {
      failed = true;
      return 0;
    }
    return v->get<std::uint64_t>();
  }
};

// The version must already be in the form SemanticVersion prints, so one release cannot appear
// under two spellings.
bool is_canonical_release_version(const std::string& version) {
  // Leading "v"s are skipped for parsing, but the printed form must equal the whole text, so a
  // version with one never passes.
  const std::string_view rest =
      std::string_view(version).substr(std::min(version.find_first_not_of('v'), version.size()));
  // For an empty text or "vv" the search finds nothing and returns npos; std::min turns that into
  // the size, so substr gives an empty text instead of throwing.
  const auto parsed = SemanticVersion::parse(rest);
  return parsed && parsed->to_string() == version;
}

}  // namespace

Result<std::optional<ActiveRelease>> decode_active_release(std::string_view body) {
  auto parsed = parse_strict_json(body, "decode active release");
  if (!parsed) {
    // Not JSON at all is the request layer's text; JSON that is merely not strict (a repeated
    // member) is an incomplete record.
    if (json::parse(body, nullptr, false).is_discarded()) return err(json_parse_error_text(body));
    return err(std::string(kIncompleteReleaseText));
  }
  const json& value = *parsed;
  // A JSON null is the server's way of saying that no release is active.
  if (value.is_null()) return std::optional<ActiveRelease>();
  if (!value.is_object()) return err(std::string(kIncompleteReleaseText));
  Members m{value};
  ActiveRelease r;
  r.id = m.text("id");
  r.version = m.text("version");
  r.download_url = m.text("download_url");
  r.release_notes = m.optional_text("release_notes");
  r.required = m.boolean("required");
  r.size_bytes = m.unsigned_number("size_bytes");
  r.checksum_sha256 = m.text("checksum_sha256");
  r.updater_signature = m.text("updater_signature");
  r.release_attestation_signature = m.text("release_attestation_signature");
  r.updater_target = m.text("updater_target");
  // A record that does not mention downgrades does not allow them, whereas "required" has no
  // default and must be present.
  r.allow_downgrade = m.boolean("allow_downgrade", false);
  if (m.failed) return err(std::string(kIncompleteReleaseText));
  return std::optional<ActiveRelease>(std::move(r));
}

Result<std::optional<ActiveRelease>> fetch_active_release(const StoredCredentials& session) {
  VELMOR_ASSIGN_OR_RETURN(std::string body, fetch_active_release_reply(session));
  return decode_active_release(body);
}

// Takes the record by value and moves it into the result, so a ValidatedRelease exists only once
// each check has passed. The plain checks come before the signature, which gives a malformed
// record its own error text instead of a signature failure.
Result<ValidatedRelease> validate_active_release(ActiveRelease record,
                                                 const std::vector<std::string>& pinned_origins,
                                                 std::string_view public_key) {
  // The id names the release in every confirmation and journal record, which take only a UUID:
  // a release that could never be confirmed is never offered.
  if (!is_uuid_text(record.id)) return err(std::string(kIncompleteReleaseText));
  if (!is_canonical_release_version(record.version)) return err(std::string(kInvalidVersionText));
  if (auto url = check_signed_download_url(record.download_url, pinned_origins); !url) {
    return err(std::move(url).error());
  }
  // Sizes from 2^63 up, which a signed 64-bit number cannot hold, get the "invalid size" text;
  // smaller ones outside the allowed range get the text that names the limits.
  if (record.size_bytes >= (std::uint64_t{1} << 63)) return err(std::string(kInvalidSizeText));
  if (record.size_bytes < 1 || record.size_bytes > kMaxReleaseSizeBytes) {
    return err("The active update size must be between 1 byte and " +
               std::to_string(kMaxReleaseSizeBytes) + " bytes.");
  }
  // Trimmed of Unicode white space and lower-cased: 64 hexadecimal digits.
  auto checksum = validate_release_checksum(record.checksum_sha256);
  if (!checksum) return err(std::string(kInvalidChecksumText));
  // Only the length without surrounding white space is tested here, to tell a missing signature
  // from a wrong one.
  if (trim_unicode_whitespace(record.updater_signature).size() < kMinimumSignatureBytes) {
    return err(std::string(kMissingUpdaterSignatureText));
  }
  if (trim_unicode_whitespace(record.release_attestation_signature).size() <
      kMinimumSignatureBytes) {
    return err(std::string(kMissingAttestationText));
  }
  if (record.updater_target != release_target()) {
    return err("The active update targets " + record.updater_target +
               ", but this computer requires " + std::string(release_target()) + ".");
  }
  // Checked against the normalised checksum, not the text as received, so letter case or outer
  // white space in the record does not matter.
  if (auto attested = verify_release_attestation(record, record.size_bytes, *checksum, public_key);
      !attested) {
    return err(std::move(attested).error());
  }
  ValidatedRelease out;
  // The size must be copied before the record is moved away below.
  out.size_bound = record.size_bytes;
  out.checksum = std::move(*checksum);
  out.release = std::move(record);
  return out;
}

// True means that the server still offers the very release checked before; false means that it
// offers none or a different one. A failed fetch or validation is an error, not false. The origins
// and key come from the earlier check, so both rounds are judged by the same rules.
Result<bool> recheck_active_release(const StoredCredentials& session,
                                    const CheckedUpdate& checked) {
  auto fetched = fetch_active_release(session);
  if (!fetched) return err(std::move(fetched).error());
  if (!fetched->has_value()) return false;
  auto validated =
      validate_active_release(std::move(**fetched), checked.pinned_origins, checked.public_key);
  if (!validated) return err(std::move(validated).error());
  return validated->release == checked.validated.release;
}

Result<std::string> running_package_version() {
  return running_package_version(package_version());
}

// Returns the version as SemanticVersion prints it, not as it was passed in. The printed form is
// parsed once more, so callers get a text that is known to parse.
Result<std::string> running_package_version(std::string_view version) {
  const auto parsed = SemanticVersion::parse(version);
  if (!parsed) return err(std::string(kInvalidRunningVersionText));
  std::string printed = parsed->to_string();
  if (!SemanticVersion::parse(printed)) return err(std::string(kInvalidRunningVersionText));
  return printed;
}

}  // namespace velmor::app
