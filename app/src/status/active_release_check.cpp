/*
 * Asks the service for the active release and decides whether to offer it. A reply passes through
 * a depth-limited JSON parse, a version comparison with the installed build, and then checks of
 * the fields an update needs. The result has three forms: an offered release, an error text to
 * show, or neither when there is nothing to offer. Field checks run only for a version that would
 * be offered, so an incomplete reply about the installed version raises no error.
 */
#include "velmor/app/status/active_release_check.hpp"

#include <cstdint>
#include <limits>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/semantic_version.hpp"
#include "velmor/base/json_depth.hpp"
#include "velmor/base/text_case.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/build_keys.hpp"
#include "velmor/core/net/whatwg_url.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;

constexpr std::string_view kChecksumText =
    "Update checksum must be a 64-character SHA-256 hex digest.";
constexpr std::string_view kVerifyPrefix = "Velmor could not verify update availability: ";

// Fills only the error text and leaves the release unset, so a caller never gets both from here.
ReleaseCheck failed(std::string_view text) {
  ReleaseCheck out;
  out.update_error = std::string(kVerifyPrefix) + std::string(text);
  return out;
}

// The pointer refers into object and is valid only while that object lives unchanged.
const json* member(const json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Must come before reply["name"] on the const reply: nlohmann's const operator[] has undefined
// behaviour for a missing key, and get<std::string>() throws on another type.
bool is_string_member(const json& object, std::string_view name) {
  const json* v = member(object, name);
  return v != nullptr && v->is_string();
}

// The byte size as a signed 64-bit integer; none for a missing, fractional, exponent-written or
// out-of-range value (the JSON reader keeps all of those out of its integer types).
std::optional<std::int64_t> size_in_bytes(const json& object) {
  const json* v = member(object, "size_bytes");
  if (v == nullptr) return std::nullopt;
  // is_number_integer() is also true for unsigned values, hence the second test. Negative numbers
  // are returned as they are, and the caller rejects them with its check for a size above zero.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  // The reader stores non-negative integers as unsigned, so the upper bound is tested before the
  // cast: 9223372036854775807 passes, 9223372036854775808 gives none.
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  return std::nullopt;
}

}  // namespace

// Returns the normalised digest, trimmed and in lowercase. Trimming comes before the length test,
// so 64 hex digits followed by a newline pass, while 63 digits do not.
Result<std::string> validate_release_checksum(std::string_view text) {
  const std::string digest = ascii_lowercase(trim_unicode_whitespace(text));
  const bool hex =
      digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) return err(std::string(kChecksumText));
  return digest;
}

// On success returns the text as it was given, not the parser's rewritten form.
Result<std::string> validate_download_url(std::string_view text) {
  auto url = parse_whatwg_url(text);
  if (!url) return err(std::string("Update download URL must be a full HTTPS URL."));
  if (url->scheme != "https") return err(std::string("Update download URL must use HTTPS."));
  if (!url->username.empty() || !url->password.empty()) {
    return err(std::string("Update download URL cannot contain embedded credentials."));
  }
  if (url->fragment) return err(std::string("Update download URL cannot contain a fragment."));
  return std::string(text);
}

Result<std::string> fetch_active_release_reply(const StoredCredentials& session) {
  const std::string path =
      std::string(endpoints::kActiveRelease) + "?target=" + std::string(release_target());
  return authenticated_get_text(session, path);
}

ReleaseCheck check_active_release(const StoredCredentials& credentials) {
  // A build without an updater key or origins cannot update itself: nothing to offer, and
  // nothing wrong to show.
  if (trim_unicode_whitespace(built_in_updater_public_key()).empty() ||
      trim_unicode_whitespace(built_in_updater_origins()).empty()) {
    return {};
  }
  auto text = fetch_active_release_reply(credentials);
  // A failed request and an unreadable body share one message prefix, but only the second gets its
  // reason from the JSON text.
  if (!text) return failed("Update check request failed: " + text.error().message());
  const json reply = parse_json_within_depth(*text);
  if (reply.is_discarded()) {
    return failed("Update check request failed: " + json_parse_error_text(*text));
  }
  return evaluate_active_release(reply, installed_version());
}

ReleaseCheck evaluate_active_release(const json& reply, std::string_view installed_version) {
  // A reply without a version string means that no release is active, which is not an error.
  if (!reply.is_object() || !is_string_member(reply, "version")) return {};
  const auto installed = SemanticVersion::parse(installed_version);
  if (!installed) return failed("The installed Velmor version is invalid.");
  const std::string version = reply["version"].get<std::string>();
  // Drops every leading 'v', so "v1.4.0" is parsed as 1.4.0. For text made only of 'v',
  // find_first_not_of gives npos; std::min turns that into the size, and the empty remainder fails
  // to parse instead of substr throwing.
  const auto release = SemanticVersion::parse(
      std::string_view(version).substr(std::min(version.find_first_not_of('v'), version.size())));
  if (!release) return failed("The active release version is invalid.");

  // A missing or non-boolean flag counts as false, unlike the required flag below, whose absence
  // is an error.
  const json* downgrade = member(reply, "allow_downgrade");
  const bool allow_downgrade =
      downgrade != nullptr && downgrade->is_boolean() && downgrade->get<bool>();
  const auto order = *release <=> *installed;
  const bool newer = order == std::strong_ordering::greater;
  const bool older = order == std::strong_ordering::less;
  // An equal version ends here even when downgrades are allowed. The ordering includes build
  // identifiers, so 1.4.0+2 counts as newer than 1.4.0+1.
  if (!newer && !(older && allow_downgrade)) return {};

  const json* required = member(reply, "required");
  if (required == nullptr || !required->is_boolean()) {
    return failed("Active release is missing its required-update flag.");
  }
  if (!is_string_member(reply, "download_url")) {
    return failed("Active release is missing its download URL.");
  }
  if (!is_string_member(reply, "release_notes")) {
    return failed("Active release is missing its release notes.");
  }
  const auto size = size_in_bytes(reply);
  if (!size) return failed("Active release is missing its byte size.");
  if (!is_string_member(reply, "updater_signature")) {
    return failed("Active release is missing its updater signature.");
  }
  if (!is_string_member(reply, "updater_target")) {
    return failed("Active release is missing its platform target.");
  }
  if (!is_string_member(reply, "checksum_sha256")) {
    return failed("Active release is missing its checksum.");
  }
  // Only the verdict is used; the normalised digest is dropped, as is the URL below.
  if (auto checksum = validate_release_checksum(reply["checksum_sha256"].get<std::string>());
      !checksum) {
    return failed(checksum.error().message());
  }
  if (auto url = validate_download_url(reply["download_url"].get<std::string>()); !url) {
    return failed(url.error().message());
  }
  const std::string signature = reply["updater_signature"].get<std::string>();
  const std::string target = reply["updater_target"].get<std::string>();
  // Catches values with the right type but no usable content, such as a size of 0 or a blank
  // target. The signature is only measured here, after trimming.
  if (*size <= 0 || trim_unicode_whitespace(signature).size() < kMinimumSignatureBytes ||
      trim_unicode_whitespace(target).empty()) {
    return failed("Active release security metadata is incomplete.");
  }

  ReleaseCheck out;
  // The version keeps any leading 'v' from the reply. The last value marks a rollback, which can
  // be true here only if the reply allowed a downgrade.
  out.release = OfferedRelease{version, reply["release_notes"].get<std::string>(),
                               required->get<bool>(), older};
  return out;
}

}  // namespace velmor::app
