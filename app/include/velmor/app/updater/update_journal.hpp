#pragma once
// The updater's recovery journal: the update confirmations that the service has not yet taken
// and the installs whose outcome is not yet confirmed. It must outlive a crash, a restart and
// the install of a new version, so it is kept in the credential store (service `velmor-client`,
// entry `signed-updater-recovery-v1`, its compact JSON text as the secret); where no credential
// store can be set up, in the owner-only file `signed-updater-recovery-v1.json` of the
// program's folder. It is content-free: identifiers, a digest of the account identity, the
// platform target and confirmation values, never user data.
//
// Reading is strict and a journal that fails its checks is never repaired: every read, append
// and removal answers its text until the entry is replaced or deleted from outside.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmor/app/updater/update_confirmation.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

struct SecureUpdaterState;

// The most records an append leaves; a journal read may hold more (a merge of the store's and
// the fallback file's).
inline constexpr std::size_t kMaxJournalRecords = 32;
inline constexpr std::string_view kJournalFallbackFileName = "signed-updater-recovery-v1.json";

// An update handed to the installer whose outcome is not confirmed yet.
struct InstallPending {
  std::string from_version;
  std::string target_version;

  bool operator==(const InstallPending&) const = default;
};

// What a record waits for: a confirmation (`telemetry`) or an install (`install_pending`).
using DurableRecoveryKind = std::variant<UpdateConfirmation, InstallPending>;

struct DurableUpdateRecord {
  std::uint8_t schema = 2;
  std::string record_id;
  std::string user_binding;
  std::string release_id;
  std::string updater_target;
  std::string install_id;
  DurableRecoveryKind recovery;

  bool operator==(const DurableUpdateRecord&) const = default;
};

struct DurableUpdateJournal {
  std::uint8_t schema = 1;
  std::vector<DurableUpdateRecord> records;

  bool operator==(const DurableUpdateJournal&) const = default;
};

// The first failing rule's text, or nothing.
Status<> check_journal_record(const DurableUpdateRecord& record);
Status<> check_update_journal(const DurableUpdateJournal& journal);

// The written form: compact JSON, members in declared order, `error_code` null when none.
Result<std::string> encode_update_journal(const DurableUpdateJournal& journal);
// The strict reading of a stored text (no checks of the rules above); any failure is
// "The OS-protected updater recovery journal is invalid.".
Result<DurableUpdateJournal> parse_update_journal(std::string_view text);

// The stored journal (empty when there is none). Only with `journal_lock` held.
Result<DurableUpdateJournal> read_update_journal();
// Stores `journal`; no records deletes the entry. Only with `journal_lock` held.
Status<> write_update_journal(const DurableUpdateJournal& journal);

Result<DurableUpdateJournal> read_update_journal_locked(SecureUpdaterState& state);
// Appends `record` at the end after removing every record of the same account binding,
// installation, release and target. A journal that would pass kMaxJournalRecords drops the
// oldest records of other installations first; with none left to drop the append is refused.
Status<> journal_append_record(SecureUpdaterState& state,
                                          const DurableUpdateRecord& record);
// Removes every record equal to `record` in every member, and writes the journal back.
Status<> journal_remove_record(SecureUpdaterState& state,
                                          const DurableUpdateRecord& record);

}  // namespace velmor::app
