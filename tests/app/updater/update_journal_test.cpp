// The recovery journal: its records' rules, its exact written form, its strict reading, and its
// reads, appends and removals on the credential store, on the fallback file and on a store that
// fails.
#include "velmor/app/updater/update_journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/testing/file_mode.hpp"
#include "velmor/testing/memory_credential_store.hpp"
#include "velmor/testing/minisign_fixture.hpp"
#include "velmor/testing/numbered_id.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::app {
namespace {

using Code = UpdateTelemetryErrorCode;
using Status_ = UpdateTelemetryStatus;

// The service and entry name together address the one secret that holds the whole journal as text.
// The tests use this pair to plant text and to look at what was stored without going through the
// journal functions.
constexpr std::string_view kService = constants::kCredentialService;
constexpr std::string_view kEntry = constants::kUpdaterJournalEntry;
// The helpers build every record with these two values, which pass the identifier rules: 64
// lower-case hex digits, with the prefix ins_ for the install id. The table below refuses 32 or 65
// digits, upper case and another prefix.
const std::string kInstallId = "ins_" + std::string(64, 'c');
const std::string kBinding(64, 'b');

// The expected messages are written out in full, so a change of wording fails the comparisons
// below.
constexpr std::string_view kIdentifiers =
    "The OS-protected updater recovery record has invalid identifiers.";
constexpr std::string_view kTarget =
    "The OS-protected updater recovery record has an invalid target.";
constexpr std::string_view kState =
    "The OS-protected updater recovery record has an invalid state.";
// Reading answers this one text for every malformed journal, whatever the cause. The three texts
// above belong to the check of a single record and tell which group of values was refused.
constexpr std::string_view kInvalid = "The OS-protected updater recovery journal is invalid.";

// Builds a record that passes every rule, so a test changes only what it is about. Two calls that
// differ only in the record id still share a release, and an append would replace the first with
// the second. A test that wants both kept must pass another release id.
DurableUpdateRecord telemetry(std::string record_id = "6f1f8a52-3c1d-4e5f-8a9b-0c1d2e3f4a5b",
                              std::string release_id = "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e",
                              UpdateConfirmation c = {100, Status_::verified, std::nullopt}) {
  DurableUpdateRecord r;
  r.record_id = std::move(record_id);
  r.user_binding = kBinding;
  r.release_id = std::move(release_id);
  r.updater_target = "linux-x86_64";
  r.install_id = kInstallId;
  r.recovery = c;
  return r;
}

// Only the recovery part differs from telemetry(). The record id and release id stay the same, so
// callers set their own record id where both records occur, and appending the result replaces a
// default telemetry() record of that release.
DurableUpdateRecord install_pending(std::string from, std::string to) {
  DurableUpdateRecord r = telemetry();
  r.recovery = InstallPending{std::move(from), std::move(to)};
  return r;
}

using velmor::testing::nth_id;

TEST(JournalRecordRules, Table) {
  // Each case starts from a fresh valid record and applies its edit to that, so a refusal can come
  // only from the values the edit touched.
  auto with = [](auto edit) {
    DurableUpdateRecord r = telemetry();
    edit(r);
    return r;
  };
  // Sets the three values that are judged together. For example, release_changed passes at 0
  // percent and fails at 1, install_failed passes at 100 and fails at 99, while
  // verification_failed passes anywhere from 0 to 100.
  auto confirmation = [](std::int32_t percent, Status_ status, std::optional<Code> code) {
    DurableUpdateRecord r = telemetry();
    r.recovery = UpdateConfirmation{percent, status, code};
    return r;
  };
  const struct {
    const char* name;
    DurableUpdateRecord record;
    std::string_view error;  // empty: valid
  } cases[] = {
      {"verified", telemetry(), ""},
      {"schema 1", with([](auto& r) { r.schema = 1; }),
       "The OS-protected updater recovery record has an unsupported version."},
      {"upper-case UUIDs", with([](auto& r) {
         // Upper case and a matched pair of braces are accepted forms of a UUID. The later case
         // with only an opening brace is refused, so braces count only as a pair.
         r.record_id = "6F1F8A52-3C1D-4E5F-8A9B-0C1D2E3F4A5B";
         r.release_id = "{0B7F3C52-5C1E-4B8A-9D0E-2F6A1C3B4D5E}";
       }),
       ""},
      {"UUID forms", with([](auto& r) {
         // The form without dashes and the urn:uuid: form are valid too. The check only accepts or
         // refuses; the record keeps the spelling it was given.
         r.record_id = "6f1f8a523c1d4e5f8a9b0c1d2e3f4a5b";
         r.release_id = "urn:uuid:0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e";
       }),
       ""},
      {"record id no UUID", with([](auto& r) { r.record_id = "record-1"; }), kIdentifiers},
      {"release id with a stray brace", with([](auto& r) { r.release_id.insert(0, "{"); }),
       kIdentifiers},
      {"binding upper case", with([](auto& r) { r.user_binding = std::string(64, 'B'); }),
       kIdentifiers},
      {"binding 63 digits", with([](auto& r) { r.user_binding.pop_back(); }), kIdentifiers},
      {"install id upper case", with([](auto& r) { r.install_id = "ins_" + std::string(64, 'C'); }),
       kIdentifiers},
      {"install id 32 digits", with([](auto& r) { r.install_id = "ins_" + std::string(32, 'c'); }),
       kIdentifiers},
      {"install id 65 digits", with([](auto& r) { r.install_id += "c"; }), kIdentifiers},
      {"install id other prefix", with([](auto& r) { r.install_id[0] = 'x'; }), kIdentifiers},
      {"windows target", with([](auto& r) { r.updater_target = "windows-x86_64"; }), ""},
      {"appimage on aarch64", with([](auto& r) { r.updater_target = "linux_appimage-aarch64"; }),
       ""},
      {"three pieces", with([](auto& r) { r.updater_target = "linux-x86_64-gnu"; }), kTarget},
      {"unknown system", with([](auto& r) { r.updater_target = "beos-x86_64"; }), kTarget},
      {"unknown architecture", with([](auto& r) { r.updater_target = "linux-riscv64"; }), kTarget},
      {"no dash", with([](auto& r) { r.updater_target = "linux"; }), kTarget},
      {"verification failed at 0", confirmation(0, Status_::failed, Code::verification_failed), ""},
      {"verification failed at 100", confirmation(100, Status_::failed, Code::verification_failed),
       ""},
      {"verification failed at 101", confirmation(101, Status_::failed, Code::verification_failed),
       kState},
      {"verification failed at -1", confirmation(-1, Status_::failed, Code::verification_failed),
       kState},
      {"release changed at 0", confirmation(0, Status_::failed, Code::release_changed), ""},
      {"release changed at 1", confirmation(1, Status_::failed, Code::release_changed), kState},
      {"install failed at 100", confirmation(100, Status_::failed, Code::install_failed), ""},
      {"install failed at 99", confirmation(99, Status_::failed, Code::install_failed), kState},
      {"installed", confirmation(100, Status_::installed, std::nullopt), kState},
      {"failed without a code", confirmation(0, Status_::failed, std::nullopt), kState},
      {"verified with a code", confirmation(100, Status_::verified, Code::install_failed), kState},
      {"verified at 99", confirmation(99, Status_::verified, std::nullopt), kState},
      {"install of a pre-release to its release", install_pending("1.3.0-rc.1", "1.3.0"), ""},
      {"install to the same version", install_pending("1.3.0", "1.3.0"), kState},
      {"install from a v version", install_pending("v1.2.6", "1.3.0"), kState},
      {"install to a leading zero", install_pending("1.2.6", "1.03.0"), kState},
      // Rules apply in order: identifiers before the target before the state.
      {"everything wrong", with([](auto& r) {
         r.record_id = "x";
         r.updater_target = "x";
         r.recovery = InstallPending{"1", "1"};
       }),
       kIdentifiers},
  };
  for (const auto& c : cases) {
    auto checked = check_journal_record(c.record);
    if (c.error.empty()) {
      // The error text is streamed only when the expectation fails, so error() is not asked of a
      // successful result. The branch below uses ASSERT_FALSE for the matching reason: the test
      // must stop before error() is read from a record that passed.
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().message(), c.error) << c.name;
    }
  }
}

// The text is compared character for character, so the order of members, the lack of spaces and
// the written null are all part of the stored form. The journal carries schema 1 while each record
// inside it carries its own schema 2.
TEST(JournalWrittenForm, IsCompactInDeclaredOrderAndReadsBack) {
  DurableUpdateJournal journal;
  journal.records = {telemetry(), install_pending("1.2.6", "1.3.0")};
  // Both records come from the helpers with the same ids, and only the record id is changed here.
  // The journal therefore holds two records of one release, which encoding and parsing accept:
  // keeping one record per release is the work of journal_append_record.
  journal.records[1].record_id = nth_id(2);
  auto text = encode_update_journal(journal);
  ASSERT_TRUE(text.ok());
  // Everything of a record up to its recovery value, which is the same for both records. The
  // percent sign marks the place of the record id and occurs nowhere else in the text.
  const std::string head =
      R"({"schema":2,"record_id":"%","user_binding":")" + kBinding +
      R"(","release_id":"0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e","updater_target":"linux-x86_64","install_id":")" +
      kInstallId + R"(","recovery":)";
  // Puts the id in place of the single marker character, then adds the recovery object and the
  // brace that closes the record.
  auto record_text = [&](std::string_view id, std::string_view recovery) {
    std::string r = head;
    r.replace(r.find('%'), 1, id);
    return r + std::string(recovery) + "}";
  };
  EXPECT_EQ(
      *text,
      R"({"schema":1,"records":[)" +
          record_text(
              "6f1f8a52-3c1d-4e5f-8a9b-0c1d2e3f4a5b",
              R"({"kind":"telemetry","progress_percent":100,"status":"verified","error_code":null})") +
          "," +
          record_text(
              nth_id(2),
              R"({"kind":"install_pending","from_version":"1.2.6","target_version":"1.3.0"})") +
          "]}");
  auto back = parse_update_journal(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, journal);

  // A record without `error_code` reads as the same record as one with null.
  std::string without = *text;
  // The erased piece is 18 characters long: the comma, 12 for the quoted name, the colon and 4 for
  // null. It occurs once, in the telemetry record, since the install record has no such member.
  without.erase(without.find(R"(,"error_code":null)"), 18);
  auto same = parse_update_journal(without);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, journal);
}

TEST(JournalStrictReading, AnyDepartureIsInvalid) {
  DurableUpdateJournal journal;
  // A failed verification at 0 percent is valid and has a non-null error code, so the text
  // contains a value for each of the replacements below to spoil.
  journal.records = {telemetry(nth_id(1), "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e",
                               {0, Status_::failed, Code::verification_failed})};
  const std::string text = *encode_update_journal(journal);
  // Changes the first match only. If the pattern is absent, the expectation reports it and the
  // replace at npos then throws, so a pattern that no longer fits the written form cannot pass as
  // an unchanged text.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // The edits cover an unknown member at each of the three levels, a repeated or missing member,
  // wrong types, numbers out of range, unknown names, and text added before or after the journal
  // or cut from it. The pattern with schema 1 hits the journal and the one with schema 2 its
  // record. 2147483648 is one more than a signed 32-bit percentage can hold.
  const std::string cases[] = {
      replaced(R"("install_id")", R"("extra":1,"install_id")"),
      replaced(R"({"kind")", R"({"extra":1,"kind")"),
      replaced(R"("schema":1,)", R"("schema":1,"extra":true,)"),
      replaced(R"("schema":2,)", R"("schema":2,"schema":2,)"),
      replaced(R"("schema":2,)", R"("schema":256,)"),
      replaced(R"("schema":2,)", R"("schema":-2,)"),
      replaced(R"("schema":2,)", R"("schema":2.0,)"),
      replaced(R"("schema":2,)", ""),
      replaced(R"("progress_percent":0)", R"("progress_percent":2147483648)"),
      replaced(R"("progress_percent":0)", R"("progress_percent":"0")"),
      replaced(R"("status":"failed")", R"("status":"lost")"),
      replaced(R"("error_code":"verification_failed")", R"("error_code":"other")"),
      replaced(R"("kind":"telemetry")", R"("kind":"rollback")"),
      replaced(R"("kind":"telemetry",)", ""),
      R"({"schema":1,"records":{}})",
      R"({"schema":1})",
      text + " x",
      "\xEF\xBB\xBF" + text,
      text.substr(0, text.size() - 1),
      "",
  };
  for (const auto& c : cases) {
    auto parsed = parse_update_journal(c);
    ASSERT_FALSE(parsed.ok()) << c;
    EXPECT_EQ(parsed.error().message(), kInvalid) << c;
  }
  // White space around the journal is allowed, unlike the trailing x or the byte order mark above.
  // This also proves the unedited text valid, so each refusal above comes from its edit.
  EXPECT_TRUE(parse_update_journal(" " + text + "\n").ok());
}

// Journal operations on the in-memory store: the main paths, the rules of append and removal,
// and the store's failures.
class JournalOnStore : public ::testing::Test {
 protected:
  // Looks at the memory store directly, without the journal lock or any parsing, so it can show
  // text that the journal functions would refuse to read.
  std::optional<std::string> stored() const { return store->get(kService, kEntry); }
  // Encodes and stores the journal without the checks and the limit of an append. Tests use it to
  // plant states that appending would not produce, such as duplicate record ids or 35 records.
  void put_journal(const DurableUpdateJournal& journal) {
    store->put(kService, kEntry, *encode_update_journal(journal));
  }

  testing::TempHome home;
  // The store must be declared before store_override, because members are initialised in order of
  // declaration and the override takes this pointer. On destruction the override then ends first,
  // while the store still exists.
  std::shared_ptr<testing::MemoryCredentialStore> store =
      std::make_shared<testing::MemoryCredentialStore>();
  platform::ScopedCredentialStoreOverride store_override{store};
  SecureUpdaterState state;
};

TEST_F(JournalOnStore, EmptyJournalNeedsNoEntry) {
  auto journal = read_update_journal_locked(state);
  ASSERT_TRUE(journal.ok());
  EXPECT_EQ(*journal, DurableUpdateJournal{});
  // Writing an empty journal succeeds without a write. The count of 0 shows that no text with an
  // empty record list reaches the store, so an absent entry is the one form of an empty journal.
  EXPECT_TRUE(write_update_journal(DurableUpdateJournal{}).ok());
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(store->write_count(), 0);
}

TEST_F(JournalOnStore, AppendReplacesTheSameReleaseAndRemoveDeletesTheLastRecord) {
  DurableUpdateRecord verified = telemetry(nth_id(1));
  DurableUpdateRecord other_release = telemetry(nth_id(2), "11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(journal_append_record(state, verified).ok());
  ASSERT_TRUE(journal_append_record(state, other_release).ok());
  // The install record replaces the verified confirmation of its release and goes to the end.
  DurableUpdateRecord install = install_pending("1.2.6", "1.4.0");
  install.record_id = nth_id(3);
  ASSERT_TRUE(journal_append_record(state, install).ok());
  auto journal = read_update_journal_locked(state);
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(journal->records.size(), 2u);
  EXPECT_EQ(journal->records[0], other_release);
  EXPECT_EQ(journal->records[1], install);
  EXPECT_EQ(stored(), *encode_update_journal(*journal));

  // Removal matches every member: a record differing in one value stays.
  DurableUpdateRecord almost = install;
  almost.recovery = InstallPending{"1.2.6", "1.4.1"};
  // Removing a record that is not in the journal succeeds and changes nothing, so callers cannot
  // tell from the status whether a record was found.
  ASSERT_TRUE(journal_remove_record(state, almost).ok());
  EXPECT_EQ(read_update_journal_locked(state)->records.size(), 2u);
  ASSERT_TRUE(journal_remove_record(state, install).ok());
  // This takes out the last record, and the entry is then deleted instead of being rewritten with
  // an empty list.
  ASSERT_TRUE(journal_remove_record(state, other_release).ok());
  EXPECT_FALSE(store->contains(kService, kEntry));
  EXPECT_EQ(*read_update_journal_locked(state), DurableUpdateJournal{});
}

TEST_F(JournalOnStore, FullJournalTakesOnlyAReplacement) {
  DurableUpdateJournal full;
  for (int i = 0; i < 32; ++i) {
    // A UUID is 36 characters long and snprintf adds the terminating zero, hence 37. The fixed
    // part takes 24 characters and the number is padded to 12 digits, so record 5 gets a release
    // id ending in 000000000005.
    char release[37];
    std::snprintf(release, sizeof release, "10000000-0000-4000-8000-%012d", i);
    full.records.push_back(telemetry(nth_id(i), release));
  }
  put_journal(full);
  auto refused =
      journal_append_record(state, telemetry(nth_id(99), "20000000-0000-4000-8000-000000000000"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "The OS-protected updater recovery journal is full; retry its pending confirmations "
            "before updating.");
  EXPECT_EQ(stored(), *encode_update_journal(full));
  // The copy keeps the release of record 5 and gets a new record id. The old record of that
  // release leaves first, so the count goes from 32 to 31 and back to 32, and the full journal
  // accepts it.
  DurableUpdateRecord replacement = full.records[5];
  replacement.record_id = nth_id(100);
  EXPECT_TRUE(journal_append_record(state, replacement).ok());
}

// The release ids 10000000-…-<i> for the records of a journal of `count`.
std::vector<DurableUpdateRecord> numbered_records(int first, int count, std::string install_id) {
  std::vector<DurableUpdateRecord> out;
  for (int i = first; i < first + count; ++i) {
    char release[37];
    std::snprintf(release, sizeof release, "10000000-0000-4000-8000-%012d", i);
    // The same number gives both the record id and the release id. Callers that mix two ranges
    // must keep them apart, as with 0 to 28 and 100 to 102, or the journal would hold duplicate
    // record ids.
    DurableUpdateRecord r = telemetry(nth_id(i), release);
    r.install_id = install_id;
    out.push_back(std::move(r));
  }
  return out;
}

TEST_F(JournalOnStore, AFullJournalMakesRoomFromTheOldestRecordsOfOtherInstallations) {
  const std::string earlier = "ins_" + std::string(64, 'e');
  // Full: three records of an earlier installation among this one's.
  DurableUpdateJournal full;
  full.records = numbered_records(0, 29, kInstallId);
  for (auto& r : numbered_records(100, 3, earlier)) {
    // Record 100 goes to index 2. Records 101 and 102 are both inserted at index 10, so 102 ends
    // up before 101. The oldest record of the earlier installation is thus the one at index 2: age
    // is the position in the list, not the number in the id.
    full.records.insert(full.records.begin() + (r.record_id == nth_id(100) ? 2 : 10), r);
  }
  ASSERT_EQ(full.records.size(), 32u);
  put_journal(full);
  const DurableUpdateRecord earliest_other = full.records[2];
  const DurableUpdateRecord next = telemetry(nth_id(300), "20000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(journal_append_record(state, next).ok());
  // Exactly one record makes room: 32 less one plus the new one is 32 again. The two other records
  // of the earlier installation and the order of the rest stay as they were.
  DurableUpdateJournal expected = full;
  std::erase(expected.records, earliest_other);
  expected.records.push_back(next);
  EXPECT_EQ(*read_update_journal_locked(state), expected);

  // More than 32 stored, as a merge leaves them: read, and the next append drops records of
  // other installations, oldest first, until the new one fits.
  DurableUpdateJournal many;
  many.records = numbered_records(0, 30, kInstallId);
  auto others = numbered_records(100, 5, earlier);
  // The five older records go in front of this installation's 30, which makes 35. An append needs
  // at most 31 to remain before it adds its own, so it drops four of the five.
  many.records.insert(many.records.begin(), others.begin(), others.end());
  put_journal(many);
  auto read = read_update_journal_locked(state);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, many);
  ASSERT_TRUE(journal_append_record(state, next).ok());
  // Skipping the first four leaves the last record of the earlier installation and the 30 own
  // ones. With the new record that is 32 again.
  expected.records.assign(many.records.begin() + 4, many.records.end());
  expected.records.push_back(next);
  EXPECT_EQ(*read_update_journal_locked(state), expected);

  // This installation's own records are never dropped: with 33 of them the append is refused,
  // and the journal can still be read and emptied by delivering its records.
  DurableUpdateJournal own;
  own.records = numbered_records(0, 33, kInstallId);
  put_journal(own);
  auto refused = journal_append_record(state, next);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "The OS-protected updater recovery journal is full; retry its pending confirmations "
            "before updating.");
  EXPECT_EQ(stored(), *encode_update_journal(own));
  ASSERT_TRUE(journal_remove_record(state, own.records[0]).ok());
  EXPECT_EQ(read_update_journal_locked(state)->records.size(), 32u);
}

TEST_F(JournalOnStore, StoredJournalsThatFailTheirChecksAreNeverRepaired) {
  DurableUpdateJournal duplicates;
  // The two records share a record id but name different releases, so this tests the rule on
  // record ids alone. Append and removal give an error too, because both must read the stored
  // journal before they can change it.
  duplicates.records = {telemetry(nth_id(1)),
                        telemetry(nth_id(1), "11111111-2222-4333-8444-555555555555")};
  put_journal(duplicates);
  const std::string before = *stored();
  auto read = read_update_journal_locked(state);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(),
            "The OS-protected updater recovery journal has duplicate records.");
  auto append =
      journal_append_record(state, telemetry(nth_id(7), "22222222-2222-4333-8444-555555555555"));
  ASSERT_FALSE(append.ok());
  EXPECT_EQ(append.error().message(), read.error().message());
  EXPECT_FALSE(journal_remove_record(state, duplicates.records[0]).ok());
  EXPECT_EQ(stored(), before);

  // The same UUID in two cases is two record ids.
  DurableUpdateJournal cased;
  cased.records = {
      telemetry("aaaaaaaa-0000-4000-8000-000000000000"),
      telemetry("AAAAAAAA-0000-4000-8000-000000000000", "11111111-2222-4333-8444-555555555555")};
  put_journal(cased);
  EXPECT_TRUE(read_update_journal_locked(state).ok());

  store->put(kService, kEntry, "{\"schema\":1}");
  auto invalid = read_update_journal_locked(state);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), kInvalid);

  // A record refused by its own rules never takes the lock or touches the store.
  DurableUpdateRecord bad = telemetry();
  bad.install_id = "ins_" + std::string(32, 'c');
  // The store still holds the broken text from above. Getting the identifier text instead of the
  // one for an invalid journal shows that the record is checked before the journal is read.
  auto refused = journal_append_record(state, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kIdentifiers);
}

TEST_F(JournalOnStore, StoreFailuresCarryTheStoresText) {
  // One stored record serves all three cases: there is something to read, a second release forces
  // a write, and removing this only record forces a delete instead of a write.
  ASSERT_TRUE(journal_append_record(state, telemetry()).ok());
  const std::string before = *stored();
  const struct {
    const char* name;
    std::function<void(testing::MemoryCredentialStore&)> fail;
    std::function<Status<>(SecureUpdaterState&)> operation;
    std::string_view prefix;
  } cases[] = {
      {"read", [](auto& s) { s.fail_reads(platform::CredentialStoreFailure::other); },
       [](SecureUpdaterState& st) -> Status<> {
         // A read yields a journal where the other two operations yield a plain status. Only its
         // error is passed on, so that all three fit one function type.
         auto r = read_update_journal_locked(st);
         if (!r) return err(r.error().message());
         return {};
       },
       "The OS credential store could not read updater recovery: "},
      {"write", [](auto& s) { s.fail_writes(platform::CredentialStoreFailure::other); },
       [](SecureUpdaterState& st) {
         return journal_append_record(st,
                                      telemetry(nth_id(5), "11111111-2222-4333-8444-555555555555"));
       },
       "The OS credential store rejected updater recovery: "},
      {"delete", [](auto& s) { s.fail_removes(platform::CredentialStoreFailure::other); },
       [](SecureUpdaterState& st) { return journal_remove_record(st, telemetry()); },
       "The OS credential store could not clear updater recovery: "},
  };
  for (const auto& c : cases) {
    c.fail(*store);
    auto outcome = c.operation(state);
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error().message().substr(0, c.prefix.size()), c.prefix) << c.name;
    EXPECT_GT(outcome.error().message().size(), c.prefix.size()) << c.name;
    // This runs while the failure is still armed, so it relies on get() not being subject to
    // fail_reads().
    EXPECT_EQ(stored(), before) << c.name;
    // All three failures are cleared after each case, so that the next one meets only its own.
    store->fail_reads(std::nullopt);
    store->fail_writes(std::nullopt);
    store->fail_removes(std::nullopt);
  }
  // Deleting an entry that is already gone is no failure.
  store->fail_removes(platform::CredentialStoreFailure::missing);
  // The record is still there, because the delete case above failed. The removal finds it, the
  // store answers that the entry is missing, and the result still counts as success.
  EXPECT_TRUE(journal_remove_record(state, telemetry()).ok());
}

TEST_F(JournalOnStore, ABrokenLockAnswersItsTextForGood) {
  try {
    // The exception leaves the scope while the lock is held, and that breaks the lock for good.
    // The three operations below each take this lock first and so answer the same text, with the
    // store never written.
    auto held = state.journal_lock.lock();
    ASSERT_TRUE(held.has_value());
    throw std::runtime_error("holder ends abnormally");
  } catch (const std::runtime_error&) {
  }
  const std::string_view text = "The updater recovery state is unavailable.";
  auto read = read_update_journal_locked(state);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), text);
  auto append = journal_append_record(state, telemetry());
  ASSERT_FALSE(append.ok());
  EXPECT_EQ(append.error().message(), text);
  auto remove = journal_remove_record(state, telemetry());
  ASSERT_FALSE(remove.ok());
  EXPECT_EQ(remove.error().message(), text);
  EXPECT_EQ(store->size(), 0u);

  // A broken warning lock drops new warnings silently; the journal's other locks are unaffected.
  set_recovery_warning(state, "first");
  try {
    auto held = state.warning_lock.lock();
    throw std::runtime_error("holder ends abnormally");
  } catch (const std::runtime_error&) {
  }
  set_recovery_warning(state, "second");
  // The warning set before the break is gone from view as well: with a broken lock the reader gets
  // nothing, neither the first text nor the second.
  EXPECT_EQ(recovery_warning(state), std::nullopt);
  EXPECT_TRUE(state.reconcile_lock.lock().has_value());
}

TEST(JournalFallbackFile, UsedWhenNoCredentialStoreCanBeSetUp) {
  testing::TempHome home;
  // An override with a null pointer stands for a system without a credential store. The journal
  // then lives in a file in the program folder, under the same rules of reading, appending and
  // removal.
  platform::ScopedCredentialStoreOverride no_store(nullptr);
  SecureUpdaterState state;
  const auto file = home.program_dir() / kJournalFallbackFileName;
  EXPECT_EQ(*read_update_journal_locked(state), DurableUpdateJournal{});
  ASSERT_TRUE(journal_append_record(state, telemetry()).ok());
  DurableUpdateJournal expected;
  expected.records = {telemetry()};
  EXPECT_EQ(testing_support::read_file(file), *encode_update_journal(expected));
  // The file holds the journal as plain text, so only its owner may read or write it.
  EXPECT_TRUE(testing::has_posix_mode(file, 0600));
  EXPECT_EQ(*read_update_journal_locked(state), expected);
  ASSERT_TRUE(journal_remove_record(state, telemetry()).ok());
  // As with the store's entry, removing the last record removes the file itself, and a missing
  // file reads as an empty journal.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(*read_update_journal_locked(state), DurableUpdateJournal{});

  testing_support::write_file(file, "not json");
  auto invalid = read_update_journal_locked(state);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), kInvalid);
}

// The same program folder with and without a credential store, as a session bus that comes and
// goes between starts gives it.
class JournalAcrossStoreSwitch : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.program_dir() / kJournalFallbackFileName; }
  std::optional<std::string> stored() const { return store->get(kService, kEntry); }
  static DurableUpdateJournal journal_of(std::vector<DurableUpdateRecord> records) {
    DurableUpdateJournal journal;
    journal.records = std::move(records);
    return journal;
  }
  // Runs `body` as a start without any credential store.
  template <class F>
  void without_store(F body) {
    // This override lies over the fixture's one and ends when the body returns, after which the
    // memory store answers again. A failed ASSERT inside the body leaves only the body, so the
    // calling test carries on.
    platform::ScopedCredentialStoreOverride no_store(nullptr);
    body();
  }

  testing::TempHome home;
  std::shared_ptr<testing::MemoryCredentialStore> store =
      std::make_shared<testing::MemoryCredentialStore>();
  platform::ScopedCredentialStoreOverride store_override{store};
  SecureUpdaterState state;
  // This is the default release of telemetry() and of install_pending(), so a record made without
  // a release id belongs to release A. The merge tests depend on the two being equal.
  const std::string release_a = "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e";
  const std::string release_b = "11111111-2222-4333-8444-555555555555";
  const std::string release_c = "22222222-2222-4333-8444-555555555555";
};

TEST_F(JournalAcrossStoreSwitch, RecordsKeptInTheFileMoveIntoTheStoreWhenItAnswers) {
  // With the store: an install of release A waits for its outcome, and release C for its
  // confirmation.
  DurableUpdateRecord install_a = install_pending("1.2.6", "1.4.0");
  install_a.record_id = nth_id(1);
  const DurableUpdateRecord verified_c = telemetry(nth_id(2), release_c);
  ASSERT_TRUE(journal_append_record(state, install_a).ok());
  ASSERT_TRUE(journal_append_record(state, verified_c).ok());

  // Without it: the file is the journal; the install failed, and release B was verified.
  const DurableUpdateRecord failed_a =
      telemetry(nth_id(3), release_a, {100, Status_::failed, Code::install_failed});
  const DurableUpdateRecord verified_b = telemetry(nth_id(4), release_b);
  without_store([&] {
    // The two records in the store are out of reach here, and the journal reads as empty although
    // the same state object appended them. What is read depends on the place in use, not on
    // anything kept in the state.
    EXPECT_EQ(*read_update_journal_locked(state), DurableUpdateJournal{});
    ASSERT_TRUE(journal_append_record(state, failed_a).ok());
    ASSERT_TRUE(journal_append_record(state, verified_b).ok());
  });
  ASSERT_TRUE(std::filesystem::exists(file()));

  // With the store again: one journal, the file's newer outcome of release A in place of the
  // store's install record, and the file gone once the store holds it.
  const DurableUpdateJournal expected = journal_of({verified_c, failed_a, verified_b});
  // A plain read does the whole move here: it merges, writes the store and deletes the file.
  // Callers must expect a read to change both places.
  auto merged = read_update_journal_locked(state);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_EQ(*merged, expected);
  EXPECT_EQ(stored(), *encode_update_journal(expected));
  EXPECT_FALSE(std::filesystem::exists(file()));

  // The merged journal is the store's from now on: removing its records empties the store.
  for (const auto& record : expected.records) {
    ASSERT_TRUE(journal_remove_record(state, record).ok());
  }
  EXPECT_FALSE(store->contains(kService, kEntry));
  EXPECT_EQ(*read_update_journal_locked(state), DurableUpdateJournal{});
}

TEST_F(JournalAcrossStoreSwitch, AFileFromAStartWithoutStoreJoinsOnTheFirstAppend) {
  const DurableUpdateRecord from_file = telemetry(nth_id(1), release_a);
  without_store([&] { ASSERT_TRUE(journal_append_record(state, from_file).ok()); });
  // The same record id in the store is the same record: the file's copy wins, and is kept once.
  DurableUpdateRecord same_id = telemetry(nth_id(1), release_c);
  store->put(kService, kEntry, *encode_update_journal(journal_of({same_id})));

  const DurableUpdateRecord appended = telemetry(nth_id(2), release_b);
  // The append merges the file first and then adds its own record, so one call leaves the file's
  // record and the new one in the store and removes the file.
  ASSERT_TRUE(journal_append_record(state, appended).ok());
  EXPECT_EQ(stored(), *encode_update_journal(journal_of({from_file, appended})));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(JournalAcrossStoreSwitch, AFailedMoveLeavesBothPlacesAsTheyWere) {
  const DurableUpdateRecord in_store = telemetry(nth_id(1), release_a);
  ASSERT_TRUE(journal_append_record(state, in_store).ok());
  without_store(
      [&] { ASSERT_TRUE(journal_append_record(state, telemetry(nth_id(2), release_b)).ok()); });
  const std::string file_text = testing_support::read_file(file());
  const std::string store_text = *stored();

  // The store refuses the merged journal: the file stays for the next try.
  store->fail_writes(platform::CredentialStoreFailure::other);
  auto refused = read_update_journal_locked(state);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().message().rfind("The OS credential store rejected updater recovery: ", 0), 0u)
      << refused.error().message();
  EXPECT_EQ(testing_support::read_file(file()), file_text);
  EXPECT_EQ(stored(), store_text);
  store->fail_writes(std::nullopt);

  // A file that fails its reading is never merged nor removed, and answers its text.
  testing_support::write_file(file(), "\xEF\xBB\xBF" + file_text);
  auto invalid = read_update_journal_locked(state);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), kInvalid);
  EXPECT_EQ(stored(), store_text);
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(JournalAcrossStoreSwitch, TogetherMoreThanAJournalHoldsIsStillRead) {
  const DurableUpdateRecord in_store = telemetry(nth_id(1), release_a);
  ASSERT_TRUE(journal_append_record(state, in_store).ok());
  without_store(
      [&] { ASSERT_TRUE(journal_append_record(state, telemetry(nth_id(2), release_b)).ok()); });
  DurableUpdateJournal many;
  for (int i = 0; i < 32; ++i) {
    char release[37];
    std::snprintf(release, sizeof release, "10000000-0000-4000-8000-%012d", i);
    many.records.push_back(telemetry(nth_id(100 + i), release));
  }
  // This overwrites the record of release B just kept in the file, so the merge joins one record
  // from the store with 32 from the file. The result is 33, because the limit of 32 holds for
  // appends and not for merging or reading.
  testing_support::write_file(file(), *encode_update_journal(many));
  auto merged = read_update_journal_locked(state);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  ASSERT_EQ(merged->records.size(), 33u);
  // The store's records come before the file's, so they count as the older ones.
  EXPECT_EQ(merged->records.front(), in_store);
  EXPECT_EQ(stored(), *encode_update_journal(*merged));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST(JournalOnTheKeyring, RoundTripsThroughTheSecretService) {
  // This test works on the real keyring, so it runs only on request. Once requested, a missing
  // service is a failure and not a skip, so that such a run cannot pass without having tested
  // anything.
  if (std::getenv("VELMOR_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs VELMOR_TEST_KEYRING";
  auto store = platform::system_credential_store();
  ASSERT_TRUE(store) << "no Secret Service although VELMOR_TEST_KEYRING is set";
  testing::TempHome home;
  SecureUpdaterState state;
  // No override is in place, so the state reaches the system's store by itself. The entry must not
  // exist beforehand, because the stored text is compared with a journal of exactly one record.
  ASSERT_TRUE(journal_append_record(state, telemetry()).ok());
  DurableUpdateJournal expected;
  expected.records = {telemetry()};
  auto secret = store->read(kService, kEntry);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->view(), *encode_update_journal(expected));
  EXPECT_EQ(*read_update_journal_locked(state), expected);
  EXPECT_FALSE(std::filesystem::exists(home.program_dir() / kJournalFallbackFileName));
  ASSERT_TRUE(journal_remove_record(state, telemetry()).ok());
  auto gone = store->read(kService, kEntry);
  ASSERT_FALSE(gone.ok());
  // The kind of error matters here: it tells a deleted entry from a keyring that merely could not
  // be read.
  EXPECT_EQ(gone.error().kind, platform::CredentialStoreFailure::missing);
}

}  // namespace
}  // namespace velmor::app
