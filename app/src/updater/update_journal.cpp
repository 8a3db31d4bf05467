/*
 * Keeps the updater's recovery records as one JSON text in the OS credential store, with a
 * fallback file for when the store cannot be set up. Text read back passes two stages:
 * `parse_update_journal` accepts only the exact written shape, then `check_update_journal` tests
 * the values. Writing runs the same value checks before it encodes and replaces the whole entry.
 * Every change is therefore a read, an edit and a rewrite, which `journal_append_record` and
 * `journal_remove_record` do under `state.journal_lock`. `read_update_journal` and
 * `write_update_journal` take no lock themselves, so their callers must hold it.
 */
#include "velmor/app/updater/update_journal.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "recovery_journal_entry.hpp"
#include "velmor/app/status/semantic_version.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/base/uuid_text.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The check texts name the rule that was broken and leave out the stored value.
constexpr std::string_view kUnsupportedVersionText =
    "The OS-protected updater recovery record has an unsupported version.";
constexpr std::string_view kInvalidIdentifiersText =
    "The OS-protected updater recovery record has invalid identifiers.";
constexpr std::string_view kInvalidTargetText =
    "The OS-protected updater recovery record has an invalid target.";
constexpr std::string_view kInvalidStateText =
    "The OS-protected updater recovery record has an invalid state.";
constexpr std::string_view kUnsupportedShapeText =
    "The OS-protected updater recovery journal has an unsupported shape.";
constexpr std::string_view kDuplicateRecordsText =
    "The OS-protected updater recovery journal has duplicate records.";
constexpr std::string_view kInvalidJournalText =
    "The OS-protected updater recovery journal is invalid.";
constexpr std::string_view kJournalFullText =
    "The OS-protected updater recovery journal is full; retry its pending confirmations before "
    "updating.";
constexpr std::string_view kEncodeFailedText = "The updater recovery journal could not be encoded.";

constexpr std::string_view kInstallIdPrefix = "ins_";
constexpr std::size_t kInstallIdDigits = 64;

// Package variants are joined with an underscore, which leaves the dash free to separate the
// system from the architecture.
constexpr std::string_view kTargetSystems[] = {"linux",     "darwin",    "windows",
                                               "linux_deb", "linux_rpm", "linux_appimage"};
constexpr std::string_view kTargetArchitectures[] = {"i686", "armv7", "x86_64", "aarch64"};

// The credential store's own text behind `lead`; the store's error stays as the cause.
ClientError store_failure(std::string_view lead, ClientError cause) {
  // The text is built before `cause` is moved from, because it still needs the cause's message.
  std::string text = std::string(lead) + cause.message();
  return std::move(cause).context(std::move(text));
}

// Empty text passes, so each caller tests the length as well.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The length must be 4 + 64 = 68. Testing it first also keeps the last `substr` in range, as that
// call throws when the text is shorter than the prefix.
bool is_install_id(std::string_view text) {
  return text.size() == kInstallIdPrefix.size() + kInstallIdDigits &&
         text.substr(0, kInstallIdPrefix.size()) == kInstallIdPrefix &&
         is_lower_hex(text.substr(kInstallIdPrefix.size()));
}

template <std::size_t N>
bool is_one_of(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// Splits at the first dash and refuses a second one. "linux_deb-x86_64" passes, while
// "linux-deb-x86_64" leaves "deb-x86_64" as the architecture and fails.
bool is_valid_target(std::string_view target) {
  const auto dash = target.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view system = target.substr(0, dash);
  const std::string_view architecture = target.substr(dash + 1);
  return architecture.find('-') == std::string_view::npos && is_one_of(system, kTargetSystems) &&
         is_one_of(architecture, kTargetArchitectures);
}

// Ties the percentage and the error code to the status. A verified confirmation needs 100 and no
// code; a failed one needs a code, and the code sets the range, so `release_changed` at 40 is
// refused. An installed confirmation is not accepted in a record: `plan_confirmations` derives
// that one from an `InstallPending` record.
bool is_valid_confirmation(const UpdateConfirmation& c) {
  using Code = UpdateTelemetryErrorCode;
  switch (c.status) {
    case UpdateTelemetryStatus::verified:
      return !c.error_code && c.progress_percent == 100;
    case UpdateTelemetryStatus::installed:
      return false;
    case UpdateTelemetryStatus::failed:
      if (!c.error_code) return false;
      switch (*c.error_code) {
        case Code::verification_failed:
          return c.progress_percent >= 0 && c.progress_percent <= 100;
        case Code::release_changed:
          return c.progress_percent == 0;
        case Code::install_failed:
          return c.progress_percent == 100;
      }
  }
  // A status or an error code outside the cases above ends here and is refused.
  return false;
}

// The two versions of a pending install must differ. With equal ones the old version would already
// match the target, and `plan_confirmations` would report an install that never took place.
bool is_valid_recovery(const DurableRecoveryKind& recovery) {
  if (const auto* pending = std::get_if<InstallPending>(&recovery)) {
    return is_canonical_version(pending->from_version) &&
           is_canonical_version(pending->target_version) &&
           pending->from_version != pending->target_version;
  }
  return is_valid_confirmation(std::get<UpdateConfirmation>(recovery));
}

// ---- the strict reading ---------------------------------------------------------------------
// Each reader answers none for any departure from the written form.

bool has_only_members(const json& object, std::initializer_list<std::string_view> names) {
  // Refuses unknown members but does not ask that the named ones be present; the readers test that
  // themselves. A value that is no object fails here, before any member is looked up.
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    if (std::find(names.begin(), names.end(), key) == names.end()) return false;
  }
  return true;
}

// An absent member and one of another type both give none. Empty text is returned as it is and
// left to the value checks.
std::optional<std::string> text_member(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads an integer only if it fits `Int`. For `std::uint8_t`, 2 is returned, while 256 is above
// 255, -1 is below 0 and 2.0 is a float, so those three give none. The unsigned case must come
// first, because `is_number_integer` is true for unsigned numbers too. The parser stores
// non-negative integers as unsigned, so the signed case needs to test the lower limit only.
template <class Int>
std::optional<Int> integer_member(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(n);
  }
  if (it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return std::nullopt;
    return static_cast<Int>(n);
  }
  return std::nullopt;
}

// The "kind" text picks the alternative and with it the set of members allowed. A missing kind
// compares unequal to both names and ends in none. Only the shape is tested here: a verified
// status at 40 percent is read, and `is_valid_confirmation` refuses it later.
std::optional<DurableRecoveryKind> read_recovery(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto kind = text_member(object, "kind");
  if (kind == "telemetry") {
    if (!has_only_members(object, {"kind", "progress_percent", "status", "error_code"})) {
      return std::nullopt;
    }
    const auto percent = integer_member<std::int32_t>(object, "progress_percent");
    const auto status_name = text_member(object, "status");
    const auto status = status_name ? telemetry_status_from_name(*status_name) : std::nullopt;
    if (!percent || !status) return std::nullopt;
    UpdateConfirmation c{*percent, *status, std::nullopt};
    // An absent member and null both mean "no error code".
    if (auto it = object.find("error_code"); it != object.end() && !it->is_null()) {
      // A code that is no string, or whose name is unknown, refuses the whole record instead of
      // being read as "no error code".
      const auto code =
          it->is_string() ? telemetry_error_code_from_name(it->get<std::string>()) : std::nullopt;
      if (!code) return std::nullopt;
      c.error_code = *code;
    }
    return DurableRecoveryKind(c);
  }
  if (kind == "install_pending") {
    if (!has_only_members(object, {"kind", "from_version", "target_version"})) {
      return std::nullopt;
    }
    auto from = text_member(object, "from_version");
    auto to = text_member(object, "target_version");
    if (!from || !to) return std::nullopt;
    return DurableRecoveryKind(InstallPending{std::move(*from), std::move(*to)});
  }
  return std::nullopt;
}

// All seven members are required: `has_only_members` refuses extra ones, and the test below
// refuses those that are absent or of the wrong type. A new member must be added here and in
// `record_json` together, or journals written with it can no longer be read.
std::optional<DurableUpdateRecord> read_record(const json& object) {
  if (!has_only_members(object, {"schema", "record_id", "user_binding", "release_id",
                                 "updater_target", "install_id", "recovery"})) {
    return std::nullopt;
  }
  const auto schema = integer_member<std::uint8_t>(object, "schema");
  auto record_id = text_member(object, "record_id");
  auto user_binding = text_member(object, "user_binding");
  auto release_id = text_member(object, "release_id");
  auto updater_target = text_member(object, "updater_target");
  auto install_id = text_member(object, "install_id");
  auto recovery_member = object.find("recovery");
  if (!schema || !record_id || !user_binding || !release_id || !updater_target || !install_id ||
      recovery_member == object.end()) {
    return std::nullopt;
  }
  auto recovery = read_recovery(*recovery_member);
  if (!recovery) return std::nullopt;
  return DurableUpdateRecord{*schema,
                             std::move(*record_id),
                             std::move(*user_binding),
                             std::move(*release_id),
                             std::move(*updater_target),
                             std::move(*install_id),
                             std::move(*recovery)};
}

// One unreadable record refuses the whole journal. Skipping it would let the next rewrite drop it
// from the store without notice.
std::optional<DurableUpdateJournal> read_journal(const json& object) {
  if (!has_only_members(object, {"schema", "records"})) return std::nullopt;
  const auto schema = integer_member<std::uint8_t>(object, "schema");
  auto records = object.find("records");
  if (!schema || records == object.end() || !records->is_array()) return std::nullopt;
  DurableUpdateJournal journal{*schema, {}};
  for (const json& item : *records) {
    auto record = read_record(item);
    if (!record) return std::nullopt;
    journal.records.push_back(std::move(*record));
  }
  return journal;
}

// Writes the member names that `read_record` and `read_recovery` expect, in the order of
// assignment, which `ordered_json` keeps. A missing error code is written as null, which the
// reader takes as none.
ordered_json record_json(const DurableUpdateRecord& r) {
  ordered_json recovery;
  if (const auto* pending = std::get_if<InstallPending>(&r.recovery)) {
    recovery["kind"] = "install_pending";
    recovery["from_version"] = pending->from_version;
    recovery["target_version"] = pending->target_version;
  } else {
    const auto& c = std::get<UpdateConfirmation>(r.recovery);
    recovery["kind"] = "telemetry";
    recovery["progress_percent"] = c.progress_percent;
    recovery["status"] = telemetry_status_name(c.status);
    recovery["error_code"] =
        c.error_code ? ordered_json(telemetry_error_code_name(*c.error_code)) : ordered_json();
  }
  ordered_json out;
  out["schema"] = r.schema;
  out["record_id"] = r.record_id;
  out["user_binding"] = r.user_binding;
  out["release_id"] = r.release_id;
  out["updater_target"] = r.updater_target;
  out["install_id"] = r.install_id;
  out["recovery"] = std::move(recovery);
  return out;
}

}  // namespace

// Stops at the first broken rule. The schema comes first, so a record of another version is
// reported as such and not as one with bad identifiers. The binding must be 64 lower-case hex
// digits, the length of the SHA-256 text that `update_user_binding` makes.
Status<> check_journal_record(const DurableUpdateRecord& record) {
  if (record.schema != 2) return err(std::string(kUnsupportedVersionText));
  if (!is_uuid_text(record.record_id) || !is_uuid_text(record.release_id) ||
      record.user_binding.size() != 64 || !is_lower_hex(record.user_binding) ||
      !is_install_id(record.install_id)) {
    return err(std::string(kInvalidIdentifiersText));
  }
  if (!is_valid_target(record.updater_target)) return err(std::string(kInvalidTargetText));
  if (!is_valid_recovery(record.recovery)) return err(std::string(kInvalidStateText));
  return {};
}

// The journal has its own schema number, 1, apart from the 2 of its records. Record ids must be
// unique; two records of the same update under different ids pass here, and it is the append and
// the merge that replace those.
Status<> check_update_journal(const DurableUpdateJournal& journal) {
  // The record limit binds the appends only: a journal that holds more (the store's and the
  // fallback file's merged) is read, so that its confirmations can still be delivered.
  if (journal.schema != 1) return err(std::string(kUnsupportedShapeText));
  // The set holds views into the records' own ids, which stay valid because the journal is not
  // changed during the loop.
  std::set<std::string_view> seen;
  for (const auto& record : journal.records) {
    if (auto checked = check_journal_record(record); !checked) return checked;
    if (!seen.insert(record.record_id).second) return err(std::string(kDuplicateRecordsText));
  }
  return {};
}

// Does not check the values; `write_update_journal` does that first. The strict handler makes
// `dump` throw on text that is not valid UTF-8, so such a journal gives an error and is not stored
// with altered characters.
Result<std::string> encode_update_journal(const DurableUpdateJournal& journal) {
  ordered_json records = ordered_json::array();
  for (const auto& record : journal.records) records.push_back(record_json(record));
  ordered_json out;
  out["schema"] = journal.schema;
  out["records"] = std::move(records);
  try {
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::type_error&) {
    return err(std::string(kEncodeFailedText));
  }
}

// Malformed JSON and a wrong shape give the same error. The values are still unchecked in the
// result, so a caller must pass it to `check_update_journal`, as `checked_journal` does.
Result<DurableUpdateJournal> parse_update_journal(std::string_view text) {
  auto parsed = parse_strict_json(text, "parse updater recovery journal");
  auto journal = parsed ? read_journal(*parsed) : std::nullopt;
  if (!journal) return err(std::string(kInvalidJournalText));
  return std::move(*journal);
}

namespace {

// A stored text read strictly and checked; none read as the empty journal.
Result<DurableUpdateJournal> checked_journal(Result<std::optional<SecretString>> text) {
  if (!text) {
    return err(store_failure("The OS credential store could not read updater recovery: ",
                             std::move(text).error()));
  }
  // Only a successful read that found nothing counts as empty. Were a failed read treated the same
  // way, the next append would overwrite the records that could not be read.
  if (!text->has_value()) return DurableUpdateJournal{};
  auto journal = parse_update_journal((*text)->view());
  if (!journal) return journal;
  if (auto checked = check_update_journal(*journal); !checked) {
    return err(std::move(checked).error());
  }
  return journal;
}

// Leaves out the record id and the recovery, so a later outcome of the same update takes the place
// of the earlier one, such as a failed confirmation replacing a pending install.
bool same_update(const DurableUpdateRecord& a, const DurableUpdateRecord& b) {
  return a.user_binding == b.user_binding && a.install_id == b.install_id &&
         a.release_id == b.release_id && a.updater_target == b.updater_target;
}

// Folds the fallback file's journal into the store's. The file is written only while the store
// cannot be set up, and every read with a store empties it, so its records are the newer: each
// replaces the store's record of the same id, and, as an append would, the store's record of
// the same account binding, installation, release and target. Together they may hold more
// records than an append leaves; the next append makes room again.
DurableUpdateJournal merge_journals(DurableUpdateJournal stored,
                                    const DurableUpdateJournal& newer) {
  for (const auto& record : newer.records) {
    std::erase_if(stored.records, [&](const DurableUpdateRecord& r) {
      return r.record_id == record.record_id || same_update(r, record);
    });
    // Adding at the end keeps the oldest records in front, the order by which
    // `journal_append_record` makes room. With A and B stored and B2 (the same update as B) and C
    // in the file, the result is A, B2, C.
    stored.records.push_back(record);
  }
  return stored;
}

}  // namespace

// Can change what is stored: with the store at hand it moves the fallback file's records there and
// deletes the file. It therefore needs `journal_lock` just as a write does.
Result<DurableUpdateJournal> read_update_journal() {
  auto entry = RecoveryJournalEntry::open();
  if (!entry)
    return err(store_failure("The OS credential store is unavailable: ", std::move(entry).error()));
  auto journal = checked_journal(entry->read());
  if (!journal || !entry->on_store()) return journal;

  // What was journalled while the store could not be set up moves into the store; the file is
  // removed only once the store holds it.
  auto file_text = entry->read_fallback_file();
  // Returns early only when the file was read and found absent. A failed read goes on to
  // `checked_journal`, which turns it into an error.
  if (file_text && !file_text->has_value()) return journal;
  auto file_journal = checked_journal(std::move(file_text));
  if (!file_journal) return file_journal;
  DurableUpdateJournal merged = merge_journals(std::move(*journal), *file_journal);
  // The write must come before the removal. If the process stops between the two, the next read
  // merges the same file again, and replacing by record id keeps that from making duplicates.
  if (auto written = write_update_journal(merged); !written) return err(std::move(written).error());
  if (auto removed = entry->remove_fallback_file(); !removed) {
    return err(store_failure("The OS credential store could not clear updater recovery: ",
                             std::move(removed).error()));
  }
  return merged;
}

// Replaces the whole stored journal. The checks run before the entry is opened, so an invalid
// journal leaves the stored one untouched.
Status<> write_update_journal(const DurableUpdateJournal& journal) {
  if (auto checked = check_update_journal(journal); !checked) return checked;
  auto entry = RecoveryJournalEntry::open();
  if (!entry)
    return err(store_failure("The OS credential store is unavailable: ", std::move(entry).error()));
  // An empty journal is kept as no entry at all, which `checked_journal` reads back as empty.
  if (journal.records.empty()) {
    if (auto removed = entry->remove(); !removed) {
      return err(store_failure("The OS credential store could not clear updater recovery: ",
                               std::move(removed).error()));
    }
    return {};
  }
  auto text = encode_update_journal(journal);
  if (!text) return err(std::move(text).error());
  if (auto written = entry->write(*text); !written) {
    return err(store_failure("The OS credential store rejected updater recovery: ",
                             std::move(written).error()));
  }
  return {};
}

// For callers that do not hold `journal_lock`. `held` stays in scope until the read, with any
// merge it makes, has finished.
Result<DurableUpdateJournal> read_update_journal_locked(SecureUpdaterState& state) {
  auto held = state.journal_lock.lock();
  if (!held) return err(std::string(kRecoveryStateUnavailableText));
  return read_update_journal();
}

// Drops an earlier record of the same update before it looks for room, so replacing a record in a
// journal that is exactly full pushes out no other.
Status<> journal_append_record(SecureUpdaterState& state, const DurableUpdateRecord& record) {
  if (auto checked = check_journal_record(record); !checked) return checked;
  auto held = state.journal_lock.lock();
  if (!held) return err(std::string(kRecoveryStateUnavailableText));
  auto journal = read_update_journal();
  if (!journal) return err(std::move(journal).error());
  auto& records = journal->records;
  std::erase_if(records, [&](const DurableUpdateRecord& r) { return same_update(r, record); });
  // Room for the new record: the oldest records of other installations give way first. Every
  // sign-in is a new installation, so those can never be delivered.
  while (records.size() >= kMaxJournalRecords) {
    // Records are added at the end, so the first match from the front is the oldest.
    auto other = std::find_if(records.begin(), records.end(), [&](const DurableUpdateRecord& r) {
      return r.install_id != record.install_id;
    });
    // What is left belongs to this installation and can still be delivered, so none of it is given
    // up.
    if (other == records.end()) break;
    records.erase(other);
  }
  // The records erased above were erased from the local copy only, so this refusal leaves the
  // stored journal as it was read.
  if (records.size() >= kMaxJournalRecords) return err(std::string(kJournalFullText));
  journal->records.push_back(record);
  return write_update_journal(*journal);
}

// Reads the journal again under the lock, because the caller's copy may be older than an append
// made since. Finding no equal record is no error; the journal is then written back as it was.
Status<> journal_remove_record(SecureUpdaterState& state, const DurableUpdateRecord& record) {
  auto held = state.journal_lock.lock();
  if (!held) return err(std::string(kRecoveryStateUnavailableText));
  auto journal = read_update_journal();
  if (!journal) return err(std::move(journal).error());
  std::erase(journal->records, record);
  return write_update_journal(*journal);
}

}  // namespace velmor::app
