/*
 * Asks whether another release is offered and, when two sources agree on it, leaves it in the
 * shared state for the install step. client_check_update drops any earlier result, fetches and
 * validates the active release record, then asks the updater endpoint for its manifest. Only an
 * offer whose version, address, signature and manifest match the record is stored as the pending
 * update, under that field's lock. The helpers build the endpoint path, decide which versions
 * count as updates and turn the result into JSON.
 */
#include "velmor/app/updater/update_check.hpp"

#include <nlohmann/json.hpp>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/status/semantic_version.hpp"
#include "velmor/app/updater/active_release.hpp"
#include "velmor/app/updater/checked_update.hpp"
#include "velmor/app/updater/release_signature.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/app/updater/updater_origins.hpp"
#include "velmor/app/updater/updater_settings.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/service/service_url.hpp"
#include "velmor/platform/process_table.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;

constexpr std::string_view kCheckSignInText = "Sign in before checking for updates.";
constexpr std::string_view kEndpointInvalidText = "The configured update endpoint is invalid.";

// Removes every leading `v`, not just one: `vv1.2.0` becomes `1.2.0`. The result is a view into
// `text`.
std::string_view without_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

std::optional<SemanticVersion> parse_offered(std::string_view text) {
  return SemanticVersion::parse(without_leading_v(text));
}

Status<> empty_pending_update(SecureUpdaterState& state) {
  auto lock = state.pending_update_lock.lock();
  if (!lock) return err(std::string(kUpdaterStateUnavailableText));
  state.pending_update.reset();
  return {};
}

ClientError prefixed(std::string_view prefix, const ClientError& error) {
  return ClientError(std::string(prefix) + error.message());
}

// Each member of the manifest that the release record carries too: present, of the record's
// JSON type, and equal.
bool manifest_matches_record(const nlohmann::json& manifest, const ActiveRelease& record) {
  auto text_equals = [&](std::string_view name, const std::string& value) {
    auto it = manifest.find(name);
    return it != manifest.end() && it->is_string() && it->get<std::string>() == value;
  };
  if (!text_equals("release_id", record.id)) return false;
  if (!text_equals("release_attestation_signature", record.release_attestation_signature)) {
    return false;
  }
  if (!text_equals("checksum_sha256", record.checksum_sha256)) return false;
  auto size = manifest.find("size_bytes");
  // The number may be held signed or unsigned, and each kind is read as itself. The negative test
  // has to come before the cast: -1 would become 18446744073709551615. A float such as 5.0 is
  // refused, being no integer type.
  if (size == manifest.end() || !size->is_number_integer() ||
      (size->is_number_unsigned()
           ? size->get<std::uint64_t>() != record.size_bytes
           : size->get<std::int64_t>() < 0 ||
                 static_cast<std::uint64_t>(size->get<std::int64_t>()) != record.size_bytes)) {
    return false;
  }
  auto downgrade = manifest.find("allow_downgrade");
  return downgrade != manifest.end() && downgrade->is_boolean() &&
         downgrade->get<bool>() == record.allow_downgrade;
}

// A leading `v` makes no difference, so `v1.4.0` agrees with `1.4.0`; address and signature must
// match character for character.
bool update_agrees(const PluginUpdate& update, const ActiveRelease& record) {
  return without_leading_v(update.version()) == without_leading_v(record.version) &&
         update.download_url().serialize() == record.download_url &&
         update.signature() == record.updater_signature &&
         manifest_matches_record(update.raw_manifest(), record);
}

}  // namespace

std::string serialize_update_check_result(const UpdateCheckResult& result) {
  nlohmann::ordered_json out;
  out["id"] = result.id;
  out["version"] = result.version;
  out["release_notes"] = result.release_notes;
  out["required"] = result.required;
  out["size_bytes"] = result.size_bytes;
  out["is_rollback"] = result.is_rollback;
  // Invalid UTF-8, for example in the release notes, is replaced by U+FFFD here; the default
  // handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Splits the target at its first dash: `linux-x86_64` with version `1.4.0` gives
// `/api/v1/releases/updater/linux/x86_64/1.4.0`. A target without a dash leaves the architecture
// segment empty.
std::string updater_endpoint_path(std::string_view running_version) {
  const std::string_view target = release_target();
  const auto dash = target.find('-');
  const std::string_view os = target.substr(0, dash);
  const std::string_view arch = dash == std::string_view::npos ? "" : target.substr(dash + 1);
  return "/api/v1/releases/updater/" + std::string(os) + "/" + std::string(arch) + "/" +
         std::string(running_version);
}

// A running `1.4.0` takes `1.5.0` in either mode and `1.3.0` only when downgrades are allowed. An
// equal version is refused either way, and so is a pair where one side does not parse.
VersionComparator updater_version_comparator(bool allow_downgrade) {
  return [allow_downgrade](std::string_view running, std::string_view offered) {
    const auto current = parse_offered(running);
    const auto candidate = parse_offered(offered);
    if (!current || !candidate) return false;
    const auto order = *candidate <=> *current;
    if (order == std::strong_ordering::greater) return true;
    return allow_downgrade && order != std::strong_ordering::equal;
  };
}

Result<std::optional<UpdateCheckResult>> client_check_update(SecureUpdaterState& state) {
  using Outcome = std::optional<UpdateCheckResult>;
  if (!state.launch_reconciled.load()) return err(std::string(kStillReconcilingText));
  // Both resets come before any request, so a check that fails later leaves neither an older
  // update to install nor a restart flag from before.
  state.restart_ready.exchange(false);
  VELMOR_RETURN_IF_ERROR(empty_pending_update(state));
  // A build without an updater key or without origins cannot update itself: it asks nothing,
  // and the key's or the origins' own text says why.
  if (trim_unicode_whitespace(configured_updater_public_key()).empty()) {
    VELMOR_RETURN_IF_ERROR(updater_public_key());
  }
  if (trim_unicode_whitespace(configured_updater_origins()).empty()) {
    VELMOR_RETURN_IF_ERROR(pinned_updater_origins());
  }

  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session, load_signed_in_credentials(kCheckSignInText));
  auto fetched = fetch_active_release(session);
  if (!fetched) return err(std::move(fetched).error());
  // No active release is a success without an update; the pending slot stays empty.
  if (!fetched->has_value()) return Outcome();
  VELMOR_ASSIGN_OR_RETURN(std::vector<std::string> origins, pinned_updater_origins());
  VELMOR_ASSIGN_OR_RETURN(std::string public_key, updater_public_key());
  VELMOR_ASSIGN_OR_RETURN(ValidatedRelease validated,
                          validate_active_release(std::move(**fetched), origins, public_key));

  // Loaded again after the fetch, so that the gateway address, token and proof of the second
  // request all come from one reading of the credentials.
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials plugin_session,
                          load_signed_in_credentials(kCheckSignInText));
  VELMOR_ASSIGN_OR_RETURN(std::string running, running_package_version());
  // The same `path` goes into the proof and into the request URL; they must not drift apart, since
  // the proof is made for a GET of exactly this path.
  const std::string path = updater_endpoint_path(running);
  VELMOR_ASSIGN_OR_RETURN(InstallationProof proof,
                          make_install_proof_for_get(plugin_session, path));
  auto endpoint = parse_whatwg_url(service_request_url(plugin_session.gateway_url.view(), path));
  if (!endpoint) return err(std::string(kEndpointInvalidText));

  UpdaterPluginBuilder builder;
  if (auto set = builder.public_key(public_key); !set) {
    return err(prefixed("Secure updater configuration failed: ", set.error()));
  }
  // Whether a downgrade counts is taken from the validated record, not from the manifest that is
  // about to be fetched.
  builder.version_comparator(updater_version_comparator(validated.release.allow_downgrade));
  if (auto set = builder.endpoints({*endpoint}); !set) {
    return err(prefixed("Secure update endpoint rejected: ", set.error()));
  }
  builder.timeout(std::chrono::seconds(30));
  // The request carries the bearer token and the installation proof, so a redirect is not followed
  // with them.
  builder.configure_client([](HttpRequest& request) { request.redirects.follow = false; });
  {
    std::string bearer = "Bearer ";
    bearer += plugin_session.access_token.view();
    const SecretString authorization(bearer);
    std::fill(bearer.begin(), bearer.end(), '\0');
    if (auto set = builder.header("authorization", authorization.view()); !set) {
      return err(prefixed("Secure update authorization rejected: ", set.error()));
    }
  }
  for (const auto& [name, value] : proof.headers()) {
    if (auto set = builder.header(std::string(name), value); !set) {
      return err(prefixed("Secure update installation proof rejected: ", set.error()));
    }
  }
  builder.before_exit([] { platform::terminate_running_adapters(); });
  auto plugin = builder.build();
  if (!plugin) return err(prefixed("Secure updater configuration failed: ", plugin.error()));

  auto offered = plugin->check(running);
  if (!offered) return err(prefixed("Secure update check failed: ", offered.error()));
  if (!offered->has_value()) return Outcome();
  PluginUpdate update = std::move(**offered);
  if (!update_agrees(update, validated.release)) return err(std::string(kManifestDisagreesText));
  // The update outlives this call in the shared state. The download builds its own request without
  // these headers, so the token and proof need not be kept there.
  update.clear_request_headers();

  // Running `1.4.0` and offered `1.3.0` gives true. It stays false when either version does not
  // parse.
  bool is_rollback = false;
  if (auto offered_version = parse_offered(update.version())) {
    if (auto current = SemanticVersion::parse(running)) is_rollback = *offered_version < *current;
  }
  UpdateCheckResult result;
  // These fields are copied before `validated` is moved into the pending update below. The size
  // reported is the validated bound.
  result.id = validated.release.id;
  result.version = validated.release.version;
  result.release_notes = validated.release.release_notes;
  result.required = validated.release.required;
  result.size_bytes = validated.size_bound;
  result.is_rollback = is_rollback;

  // Taken only now, so the lock is not held across the network requests. If it is unavailable the
  // whole check fails, and no result is returned for an update that was not stored.
  auto lock = state.pending_update_lock.lock();
  if (!lock) return err(std::string(kUpdaterStateUnavailableText));
  state.pending_update.emplace(CheckedUpdate{std::move(validated), std::move(public_key),
                                             std::move(origins), std::move(update)});
  return Outcome(std::move(result));
}

}  // namespace velmor::app
