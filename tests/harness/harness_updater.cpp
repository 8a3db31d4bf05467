// velmor-harness updater origins [--origins TEXT]
// velmor-harness updater url URL [--origins TEXT]
// velmor-harness updater redirect URL --count N [--origins TEXT]
// velmor-harness updater validate [--origins TEXT] [--public-key B64]   (record JSON on stdin)
// velmor-harness updater attestation                                 (record JSON on stdin)
// velmor-harness updater verify --signature B64 [--public-key B64]     (message on stdin)
// velmor-harness journal read | append | remove                        (a record on stdin)
// velmor-harness confirm --release-id ID --percent N --status S [--error-code C]
// velmor-harness terminate-adapters
//
// The secure updater's library operations. `--origins` and `--public-key` stand in for the two
// build settings, an empty value included; without them the build settings apply.

#include <charconv>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "harness_command.hpp"
#include "velmor/app/status/active_release_check.hpp"
#include "velmor/app/updater/active_release.hpp"
#include "velmor/app/updater/release_signature.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/app/updater/update_journal.hpp"
#include "velmor/app/updater/update_progress.hpp"
#include "velmor/app/updater/updater_origins.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/platform/process_table.hpp"

namespace velmor::harness {
namespace {

using nlohmann::ordered_json;

// Gives 2 for a badly formed command, where `fail` gives 1 for an operation that was refused.
int updater_usage_error(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return 2;
}

// `get` returns nothing only when the option is absent, so `--origins ""` still takes the first
// branch.
Result<std::vector<std::string>> origins_of(const Args& args) {
  if (auto text = args.get("origins")) return app::pinned_updater_origins(*text);
  return app::pinned_updater_origins();
}

Result<std::string> public_key_of(const Args& args) {
  if (auto text = args.get("public-key")) return app::updater_public_key(*text);
  return app::updater_public_key();
}

// The whole text must be consumed and fit the type: `12` gives 12, while `12x`, an empty text and
// an overflowing number give nullopt. A minus sign is accepted only for signed types, so `-1`
// fails for a std::size_t count.
template <class Int>
std::optional<Int> whole_number(const std::string& text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The record on stdin, decoded as the service's reply is; "no active release" is a failure here.
Result<app::ActiveRelease> record_from_stdin() {
  auto decoded = app::decode_active_release(read_stdin());
  // A decoding error and a reply without a release share one text, so the decoder's own message is
  // not printed.
  if (!decoded || !decoded->has_value()) return err(std::string(app::kIncompleteReleaseText));
  return std::move(**decoded);
}

// Picks the operation by the first positional. Each verb reads stdin only if it needs a record or
// message, and reports the first step that fails.
int run_updater(const Args& args) {
  const std::string verb = args.positional.empty() ? "" : args.positional[0];
  if (verb == "origins") {
    auto origins = origins_of(args);
    if (!origins) return fail(origins.error().message());
    print_json_line(ordered_json(*origins));
    return 0;
  }
  if (verb == "url") {
    // The verb itself counts as a positional, so exactly one URL makes two.
    if (args.positional.size() != 2) return updater_usage_error("updater url URL");
    auto origins = origins_of(args);
    if (!origins) return fail(origins.error().message());
    auto url = app::check_signed_download_url(args.positional[1], *origins);
    if (!url) return fail(url.error().message());
    std::printf("ok\n");
    return 0;
  }
  if (verb == "redirect") {
    if (args.positional.size() != 2) return updater_usage_error("updater redirect URL --count N");
    auto count = whole_number<std::size_t>(args.require("count"));
    if (!count) return updater_usage_error("--count must be a whole number");
    auto origins = origins_of(args);
    if (!origins) return fail(origins.error().message());
    // A refused redirect is an answer, not a failure: `false` is printed and the exit status is
    // still 0.
    const bool allowed = app::is_allowed_update_redirect(args.positional[1], *count, *origins);
    std::printf("%s\n", allowed ? "true" : "false");
    return 0;
  }
  if (verb == "validate") {
    // The steps run in the order record, origins, key, validation, so input with several faults
    // reports the earliest of them.
    auto record = record_from_stdin();
    if (!record) return fail(record.error().message());
    auto origins = origins_of(args);
    if (!origins) return fail(origins.error().message());
    auto key = public_key_of(args);
    if (!key) return fail(key.error().message());
    auto validated = app::validate_active_release(std::move(*record), *origins, *key);
    if (!validated) return fail(validated.error().message());
    print_json_line({{"size_bound", validated->size_bound}, {"checksum", validated->checksum}});
    return 0;
  }
  if (verb == "attestation") {
    auto record = record_from_stdin();
    if (!record) return fail(record.error().message());
    // The message carries the normalised checksum, as the validation builds it.
    std::string checksum(record->checksum_sha256);
    // If the checksum does not validate, the record's own text stays in place and a message is
    // still produced.
    if (auto normal = app::validate_release_checksum(checksum)) checksum = *normal;
    const std::string message =
        app::release_attestation_message(*record, record->size_bytes, checksum);
    // Written by length and without a newline, so stdout holds exactly the message's bytes. An
    // added newline would change what `updater verify` reads when the output is passed to it.
    std::fwrite(message.data(), 1, message.size(), stdout);
    return 0;
  }
  if (verb == "verify") {
    // Fetched before stdin is read, so a missing `--signature` ends the process without waiting
    // for input.
    const std::string signature = args.require("signature");
    auto key = public_key_of(args);
    if (!key) return fail(key.error().message());
    // The message is used byte for byte, including a trailing newline if the sender adds one.
    const std::string message = read_stdin();
    if (auto verified = app::verify_minisign_signature(message, signature, *key); !verified) {
      return fail(verified.error().message());
    }
    std::printf("verified\n");
    return 0;
  }
  return updater_usage_error("updater origins|url|redirect|validate|attestation|verify");
}

int run_journal(const Args& args) {
  const std::string verb = args.positional.empty() ? "" : args.positional[0];
  // Every run builds a new state object, so successive journal commands share nothing through it
  // in memory.
  app::SecureUpdaterState state;
  if (verb == "read") {
    auto journal = app::read_update_journal_locked(state);
    if (!journal) return fail(journal.error().message());
    // The journal is encoded again from its parsed records, so the output is the encoder's form.
    auto text = app::encode_update_journal(*journal);
    if (!text) return fail(text.error().message());
    std::printf("%s\n", text->c_str());
    return 0;
  }
  // An unknown verb is refused before stdin is read.
  if (verb != "append" && verb != "remove")
    return updater_usage_error("journal read|append|remove");
  // One record, read as the journal reads its records.
  auto parsed = app::parse_update_journal(R"({"schema":1,"records":[)" + read_stdin() + "]}");
  // The wrapper turns stdin into the elements of the `records` array. Empty input therefore parses
  // as no records and `{...},{...}` as two candidates, and the count check requires exactly one.
  if (!parsed || parsed->records.size() != 1) {
    return fail("The OS-protected updater recovery journal is invalid.");
  }
  // Refers into `parsed`, which has to stay alive until the journal call returns.
  const auto& record = parsed->records[0];
  auto done = verb == "append" ? app::journal_append_record(state, record)
                               : app::journal_remove_record(state, record);
  if (!done) return fail(done.error().message());
  std::printf("ok\n");
  return 0;
}

int run_confirm(const Args& args) {
  const std::string release_id = args.require("release-id");
  // Only the form and the 32-bit range are checked here; no 0 to 100 limit is applied before the
  // value is passed on.
  auto percent = whole_number<std::int32_t>(args.require("percent"));
  if (!percent) return updater_usage_error("--percent must be a whole number");
  auto status = app::telemetry_status_from_name(args.require("status"));
  if (!status) return updater_usage_error("--status must be verified, installed or failed");
  app::UpdateConfirmation confirmation{*percent, *status, std::nullopt};
  if (auto code = args.get("error-code")) {
    // An unknown name yields no code and is refused, so a mistyped `--error-code` is not sent as a
    // confirmation without one.
    confirmation.error_code = app::telemetry_error_code_from_name(*code);
    if (!confirmation.error_code) {
      return updater_usage_error(
          "--error-code must be verification_failed, release_changed or "
          "install_failed");
    }
  }
  // The session is loaded after the options are checked, so a usage mistake exits with 2 even when
  // nobody is signed in.
  auto loaded = load_stored_credentials();
  if (!loaded) return fail(loaded.error().message());
  if (!loaded->has_value()) return fail("no stored session (signed out)");
  app::SecureUpdaterState state;
  auto warning = app::confirm_update_progress(state, **loaded, release_id, velmor::release_target(),
                                              confirmation);
  // A warning does not fail the command: the exit status is 0 either way, and callers must read
  // `warning`, which is null when there is none.
  print_json_line({{"warning", warning ? ordered_json(*warning) : ordered_json()}});
  return 0;
}

// The call's outcome is not examined, so `ok` says only that it returned.
int run_terminate_adapters(const Args&) {
  platform::terminate_running_adapters();
  std::printf("ok\n");
  return 0;
}

// The usage text is only printed, never parsed; a new verb needs a branch in run_updater as well
// as a mention here.
const HarnessCommand kUpdater("updater",
                              "updater origins|url URL|redirect URL --count N|validate|attestation"
                              "|verify --signature B64 [--origins TEXT] [--public-key B64]",
                              run_updater);
const HarnessCommand kJournal("journal", "journal read|append|remove", run_journal);
const HarnessCommand kConfirm("confirm",
                              "confirm --release-id ID --percent N --status S [--error-code C]",
                              run_confirm);
const HarnessCommand kTerminateAdapters("terminate-adapters", "terminate-adapters",
                                        run_terminate_adapters);

}  // namespace
}  // namespace velmor::harness
