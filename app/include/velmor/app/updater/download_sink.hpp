#pragma once
// The bytes of an update download as they arrive: counted against the signed size, hashed with
// SHA-256 and with minisign's pre-hash, reported to the page in whole percents, and gathered in
// an unnamed file (never held whole in memory). After the transfer it answers the file holding
// exactly the verified bytes, or the text of the first check that failed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/app/updater/release_signature.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/core/net/http_client.hpp"
#include "velmor/platform/scoped_fd.hpp"

namespace velmor::app {

class EventSink;

// What the signed release record says the bytes must be.
struct ExpectedDownload {
  std::string release_id;
  std::uint64_t size_bound = 0;
  std::string checksum;    // 64 lower-case hexadecimal digits
  std::string signature;   // the updater signature text
  std::string public_key;  // the updater public key text
};

inline constexpr std::string_view kUpdateProgressEvent = "update:progress";
inline constexpr std::string_view kUpdateTelemetryWarningEvent = "update:telemetry-warning";

void emit_update_progress(EventSink& events, const std::string& release_id, std::uint64_t percent,
                          std::uint64_t downloaded, std::uint64_t total, std::string_view status);

class DownloadSink {
 public:
  // `file` receives the bytes; `events` must outlive the sink.
  DownloadSink(ExpectedDownload expected, EventSink& events, platform::ScopedFd file);

  // The final reply's head; false stops the transfer, with `failure()` set.
  bool head(long status, const HttpHeaders& headers);
  // One piece of the body; false stops the transfer, with `failure()` set.
  bool chunk(std::string_view piece);
  // After the whole body: the remaining checks, then the file of the verified bytes.
  Result<platform::ScopedFd> finish();

  std::optional<std::string>& failure() { return failure_; }

 private:
  bool flush();

  ExpectedDownload expected_;
  EventSink& events_;
  platform::ScopedFd file_;
  std::vector<std::uint8_t> batch_;
  Sha256 sha256_;
  MinisignPrehash prehash_;
  std::uint64_t received_ = 0;
  std::uint64_t last_percent_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace velmor::app
