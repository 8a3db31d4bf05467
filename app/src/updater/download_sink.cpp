/*
 * Receives an update download piece by piece, writes it to a file and checks it against the signed
 * release record. The caller passes the response head first, then the chunks in order, and calls
 * finish() once after the last. A false from head() or chunk() means stop, with the reason in
 * failure_. Both digests grow with the chunks, so finish() can judge the content without reading
 * the file back.
 */
#include "velmor/app/updater/download_sink.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "velmor/app/commands/event_sink.hpp"
#include "velmor/app/updater/active_release.hpp"
#include "velmor/base/hex.hpp"
#include "velmor/platform/release_tree.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kOverflowText = "The update download size overflowed.";
constexpr std::string_view kExceededText =
    "The update download exceeded its signed size bound and was blocked.";
constexpr std::string_view kDigestText =
    "The update download failed its SHA-256 consistency check.";
constexpr std::size_t kFirstBufferBytes = 8u * 1024u * 1024u;
// Chunks are gathered up to this size before they go to the download file.
constexpr std::size_t kWriteBatchBytes = 1u * 1024u * 1024u;

// None for an absent header and also for one that is not wholly a number that fits, such as "12a".
// The download then goes on without a declared size, and the count of received bytes decides.
std::optional<std::uint64_t> declared_length(const HttpHeaders& headers) {
  auto text = headers.get("content-length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

void emit_update_progress(EventSink& events, const std::string& release_id, std::uint64_t percent,
                          std::uint64_t downloaded, std::uint64_t total, std::string_view status) {
  events.emit(kUpdateProgressEvent, {{"release_id", release_id},
                                     {"percent", percent},
                                     {"downloaded", downloaded},
                                     {"total", total},
                                     {"status", status}});
}

DownloadSink::DownloadSink(ExpectedDownload expected, EventSink& events, platform::ScopedFd file)
    : expected_(std::move(expected)), events_(events), file_(std::move(file)) {}

bool DownloadSink::head(long status, const HttpHeaders& headers) {
  if (status >= 400 && status <= 599) {
    failure_ = "Secure update download failed: HTTP " + http_status_text(status);
    return false;
  }
  const std::uint64_t signed_size = expected_.size_bound;
  const auto declared = declared_length(headers);
  if (declared && *declared != signed_size) {
    failure_ = "The update server declared " + std::to_string(*declared) +
               " bytes, but the signed release record requires " + std::to_string(signed_size) +
               " bytes.";
    return false;
  }
  // Reserves the smallest of the three: 300000 bytes for a download of that size, 1 MiB for one of
  // 50 MiB.
  batch_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
      {declared.value_or(signed_size), kFirstBufferBytes, kWriteBatchBytes})));
  return true;
}

bool DownloadSink::chunk(std::string_view piece) {
  const std::uint64_t signed_size = expected_.size_bound;
  // Compares with the room left instead of adding first, since an unsigned sum would wrap round
  // and look small.
  if (piece.size() > std::numeric_limits<std::uint64_t>::max() - received_) {
    failure_ = std::string(kOverflowText);
    return false;
  }
  received_ += piece.size();
  // Tested before hashing and batching, so a chunk that passes the signed size never reaches the
  // file.
  if (received_ > kMaxReleaseSizeBytes || received_ > signed_size) {
    failure_ = std::string(kExceededText);
    return false;
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                            piece.size());
  sha256_.update(bytes);
  prehash_.update(bytes);
  batch_.insert(batch_.end(), bytes.begin(), bytes.end());
  if (batch_.size() >= kWriteBatchBytes && !flush()) return false;

  // Multiplying by 100 could overflow, so the product is capped at the largest value. With 3 MiB
  // of 12 MiB received, percent is 25. The division needs a signed size above zero, which release
  // validation ensures.
  const std::uint64_t scaled = received_ > std::numeric_limits<std::uint64_t>::max() / 100
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : received_ * 100;
  const std::uint64_t percent = scaled / signed_size;
  // Many small chunks can share one percentage; an event goes out only when it changes.
  if (percent != last_percent_) {
    last_percent_ = percent;
    emit_update_progress(events_, expected_.release_id, percent, received_, signed_size,
                         "downloading");
  }
  return true;
}

// Hands over the file only when the size, the SHA-256 and the minisign signature all match, in
// that order. It ends both digests and moves the file out, so the sink is spent afterwards.
Result<platform::ScopedFd> DownloadSink::finish() {
  const std::uint64_t signed_size = expected_.size_bound;
  // Writes the last batch, which may be under 1 MiB. A false from flush() comes with failure_ set,
  // so it can be read here.
  if (!flush()) return err(std::move(*failure_));
  if (received_ != signed_size) {
    return err("The update download ended at " + std::to_string(received_) + " bytes; " +
               std::to_string(signed_size) + " bytes were required.");
  }
  if (hex_lower(sha256_.finish()) != expected_.checksum) {
    return err(std::string(kDigestText));
  }
  const auto prehash = prehash_.finish();
  VELMOR_RETURN_IF_ERROR(
      verify_minisign_prehash(prehash, expected_.signature, expected_.public_key));
  return std::move(file_);
}

bool DownloadSink::flush() {
  if (batch_.empty()) return true;
  if (auto wrote = platform::append_to_file(file_.get(), batch_); !wrote) {
    failure_ = "Secure update download failed: " + wrote.error().message();
    return false;
  }
  // clear() keeps the memory, so the next batch reuses it.
  batch_.clear();
  return true;
}

}  // namespace velmor::app
