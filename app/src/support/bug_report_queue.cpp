/*
 * Keeps bug reports on disk until they can be sent. Queueing turns one report into one line of
 * JSON and appends it to a file in the program folder; the later flush submits the lines it can
 * read and rewrites the file with those that failed. Both take the same lock file before touching
 * the queue, so an append cannot fall between the flush's read and its rewrite and be lost. The
 * lock lasts as long as the returned handle.
 */
#include "velmor/app/support/bug_report_queue.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmor/app/support/bug_report.hpp"
#include "velmor/app/support/error_reference.hpp"
#include "velmor/app/support/utc_timestamp.hpp"
#include "velmor/base/io_error_text.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/core/records/atomic_write.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/platform/append_file.hpp"
#include "velmor/platform/file_lock.hpp"
#include "velmor/platform/profile_dir.hpp"
#include "velmor/platform/secret_file.hpp"
#include "velmor/platform/temp_file.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

constexpr auto kLockPoll = std::chrono::milliseconds(25);
// With a try every 25 ms, a waiter makes at most about 1800 tries before it gives up.
constexpr auto kLockWait = std::chrono::seconds(45);

// Matched to the failing step by position, so the order of the texts must be kept.
const AtomicWriteTexts kQueueRewriteTexts = {
    "report queue path has no parent",
    "could not create report queue",
    "could not create temporary report queue",
    "could not write report queue",
    "could not flush report queue",
    "could not replace report queue",
};

// The queue's lock, held while the handle lives; an error text when it cannot be had.
Result<platform::LockFile, std::string> lock_queue(const fs::path& folder) {
  auto file = platform::LockFile::open(folder / kBugReportQueueLockFileName);
  if (!file) return err(io_error_text(file.error()));
  // The steady clock keeps the wait at its length even when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    auto held = file->try_lock_exclusive();
    if (!held) return err(io_error_text(held.error()));
    if (*held) return std::move(*file);
    // Checked after a failed try, so a waiter always tries once more after its last sleep.
    if (std::chrono::steady_clock::now() >= deadline) {
      return err(std::string("the report queue is in use by another part of Velmor"));
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Empty both when the credentials cannot be loaded and when none are stored, so a report can be
// queued without a session.
std::string security_id_now() {
  auto loaded = load_stored_credentials();
  if (!loaded || !loaded->has_value()) return {};
  return std::string((*loaded)->install_id.view());
}

// The queue's lines without their line ends ("\n" or "\r\n"); none when it cannot be read.
std::optional<std::vector<std::string>> read_queue_lines(const fs::path& path) {
  // Only the user's own regular file, never one behind a link.
  auto read = platform::read_secret_file(path, {.refuse_symlink = true});
  if (!read || !*read) return std::nullopt;
  const std::string text((*read)->view());
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\r\n\nb" gives "a", "" and "b". A line end at the very end adds no empty line after it, and
  // a last line without "\n" is kept along with any "\r" it ends in.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    std::string line = text.substr(start, end - start);
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The three texts a queued line gives to the sender: "other" and empty texts for a line that is
// no object or lacks them.
struct QueuedReport {
  std::string issue_type = "other";
  std::string details;
  std::string last_error;
};

QueuedReport read_queued_report(const nlohmann::json& line) {
  QueuedReport report;
  if (!line.is_object()) return report;
  // A member of another type, such as a number, leaves the default in place just as an absent one
  // does.
  auto member = [&](const char* name, std::string& out) {
    auto it = line.find(name);
    if (it != line.end() && it->is_string()) out = it->get<std::string>();
  };
  member("issue_type", report.issue_type);
  member("details", report.details);
  member("last_error", report.last_error);
  return report;
}

class QueueFlush final : public BugReportQueueFlush {
 public:
  void flush(const StoredCredentials& session) noexcept override {
    send_queued_bug_reports(session);
  }
};

}  // namespace

Status<> queue_bug_report(std::string_view issue_type, std::string_view details,
                          std::string_view last_error) {
  VELMOR_ASSIGN_OR_RETURN(fs::path folder, velmor_home_dir());
  if (auto ec = platform::create_private_dirs(folder)) {
    return err(ClientError(ErrorSource::io, ec.value(),
                           "could not create report queue: " + io_error_text(ec)));
  }
  // The code and request id are cut out of markers in the error text: "failed [code: E7]" gives
  // the error_code "E7".
  const ErrorReference reference = parse_error_reference(last_error);
  nlohmann::json report = {
      {"app_version", std::string(installed_version())},
      {"arch", std::string(kReportArch)},
      {"details", std::string(details)},
      {"error_code", reference.code},
      {"issue_type", std::string(issue_type)},
      {"last_error", std::string(last_error)},
      {"os_version", std::string(kReportOsVersion)},
      {"platform", std::string(kReportPlatform)},
      {"request_id", reference.request_id},
  };
  report["client_timestamp"] = utc_timestamp_now();
  report["security_id"] = security_id_now();
  report["queued_at"] = utc_timestamp_now();
  std::string line;
  // Without an indent, dump() writes no line breaks of its own and escapes those inside strings,
  // which keeps the report on one line. It throws when a string is not valid UTF-8.
  try {
    line = report.dump();
  } catch (const nlohmann::json::exception&) {
    return err(ClientError("the bug report is not valid UTF-8"));
  }
  line += '\n';

  // Taken once the line is ready, so the lock is held for the append alone.
  auto lock = lock_queue(folder);
  if (!lock) return err(ClientError("could not open report queue: " + lock.error()));
  auto failed = platform::append_to_file(folder / kBugReportQueueFileName, text_bytes(line));
  if (failed) {
    const char* what = failed->step == platform::AppendFailure::Step::open
                           ? "could not open report queue: "
                           : "could not write report queue: ";
    return err(
        ClientError(ErrorSource::io, failed->error.value(), what + io_error_text(failed->error)));
  }
  return {};
}

void send_queued_bug_reports(const StoredCredentials& session) noexcept {
  try {
    auto folder = velmor_home_dir();
    if (!folder) return;
    const fs::path queue = *folder / kBugReportQueueFileName;
    std::error_code missing;
    // This form of exists() reports errors without throwing. A queue that is absent or cannot be
    // checked ends the flush before the lock file is opened.
    if (!fs::exists(queue, missing)) return;
    // Held until the rewrite is done: an append meanwhile waits, and lands after it.
    auto lock = lock_queue(*folder);
    if (!lock) return;
    auto lines = read_queue_lines(queue);
    if (!lines) return;

    bool sent_any = false;
    std::string carried;
    for (const std::string& line : *lines) {
      // Lines that are not UTF-8 or not JSON are neither sent nor carried, so the next rewrite
      // drops them; while nothing gets sent they stay in the file.
      if (!is_valid_utf8(line)) continue;
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_discarded()) continue;
      const QueuedReport report = read_queued_report(parsed);
      if (submit_bug_report(session, report.issue_type, report.details, report.last_error)) {
        sent_any = true;
      } else {
        // The raw line is carried rather than the three texts, so a later try still finds its
        // other members, such as queued_at, and the order of the lines is kept.
        carried += line;
        carried += '\n';
      }
    }
    if (!sent_any) return;
    // A failed rewrite leaves the old queue whole; its reports are sent again next time.
    if (write_file_atomically(queue, carried, kQueueRewriteTexts)) {
      (void)platform::sync_folder(*folder);
    }
  } catch (...) {
    // The flush reports nothing, a failure to allocate included.
  }
}

std::shared_ptr<BugReportQueueFlush> make_bug_report_queue_flush() {
  return std::make_shared<QueueFlush>();
}

}  // namespace velmor::app
