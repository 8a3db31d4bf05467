// The checks a download's bytes pass as they arrive: the signed size, the declared length, the
// SHA-256, the updater signature, and the page's progress in whole percents.
#include "velmor/app/updater/download_sink.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "velmor/app/commands/event_sink.hpp"
#include "velmor/app/updater/release_signature.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/platform/release_tree.hpp"
#include "velmor/testing/minisign_fixture.hpp"

namespace velmor::app {
namespace {

// Feeds bodies to a download sink and checks the file, the progress events and the refusal texts.
// The sink is driven in a fixed order: head with status and headers, then chunk for each piece,
// then finish, which hands back the verified file or an error. When head or chunk returns false,
// the text is in failure() and the transfer stops there. Events are recorded as one string each,
// the name followed by the JSON payload, so tests can compare them whole; the list is read without
// the lock, so only after the sink's last call.
class DownloadEvents final : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
    std::lock_guard held(mutex_);
    seen.push_back(std::string(name) + " " + payload.dump());
  }
  std::mutex mutex_;
  std::vector<std::string> seen;
};

// The whole file from its start.
std::string file_bytes(int fd) {
  std::string out;
  char buffer[65536];
  // Reading starts at the descriptor's current offset, which writing moves forward, so it is set
  // back first. If that fails, the empty result makes the comparison with the body fail.
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    // Ends on both end of file (0) and an error (-1); an error therefore shows up as content that
    // is too short.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

class DownloadSinkTest : public ::testing::Test {
 protected:
  // Every figure is derived from `body`, so the download passes unless a test sends other bytes or
  // supplies its own signature. An empty signature means: sign the body with the development key.
  ExpectedDownload expected(const std::string& body, std::string signature = "") {
    ExpectedDownload e;
    e.release_id = "rel";
    e.size_bound = body.size();
    e.checksum = sha256_hex(body);
    e.signature = signature.empty() ? testing_support::minisign_keys().sign(body) : signature;
    e.public_key = std::string(testing_support::kDevelopmentPublicKey);
    return e;
  }

  DownloadSink sink_for(ExpectedDownload e) {
    // The file has no name in the folder, so there is nothing to delete afterwards, and its
    // content can be reached only through the descriptor that finish returns.
    auto file = platform::create_unnamed_file(std::filesystem::temp_directory_path());
    EXPECT_TRUE(file.ok());
    // The sink takes over the file but reports to the fixture's `events`, which outlives each sink
    // made in a test.
    return DownloadSink(std::move(e), events, std::move(*file));
  }

  static HttpHeaders length_header(std::uint64_t n) {
    HttpHeaders headers;
    headers.add("Content-Length", std::to_string(n));
    return headers;
  }

  DownloadEvents events;
  // 250003 bytes: more than three pieces of 65536, and about 2500 bytes to each percent.
  const std::string body = std::string(250000, 'v') + "end";
};

TEST_F(DownloadSinkTest, WholeBodyInOneChunkIsVerifiedIntoTheFile) {
  DownloadSink sink = sink_for(expected(body));
  ASSERT_TRUE(sink.head(200, length_header(body.size())));
  ASSERT_TRUE(sink.chunk(body));
  auto file = sink.finish();
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file_bytes(file->get()), body);
  // A jump from nothing to the whole body sends a single event for 100; the percents passed over
  // are not made up for.
  EXPECT_EQ(events.seen,
            std::vector<std::string>{
                R"(update:progress {"release_id":"rel","percent":100,"downloaded":250003,)"
                R"("total":250003,"status":"downloading"})"});
}

TEST_F(DownloadSinkTest, ProgressIsSentOncePerWholePercent) {
  DownloadSink sink = sink_for(expected(body));
  // A missing Content-Length is accepted; the signed size alone then bounds the body.
  ASSERT_TRUE(sink.head(200, HttpHeaders()));  // no declared length
  // 251 chunks, the last one of 3 bytes. Each full chunk adds about 0.4 percent, so several fall
  // within the same percent.
  for (std::size_t at = 0; at < body.size(); at += 1000)
    ASSERT_TRUE(sink.chunk(body.substr(at, 1000)));
  ASSERT_TRUE(sink.finish().ok());
  // One event for each percent from 1 to 100 and none for 0, although 251 chunks arrived.
  ASSERT_EQ(events.seen.size(), 100u);
  EXPECT_NE(events.seen.front().find(R"("percent":1,)"), std::string::npos) << events.seen.front();
  EXPECT_NE(events.seen.back().find(R"("percent":100,)"), std::string::npos) << events.seen.back();
}

TEST_F(DownloadSinkTest, WrongBodiesAreRefusedWithTheirTexts) {
  const std::string size = std::to_string(body.size());
  std::string flipped = body;
  // Turns one 'v' into 'w' and keeps the length, so only the checksum can tell the difference.
  flipped[1234] ^= 1;
  auto& keys = testing_support::minisign_keys();
  // Without `declared`, no Content-Length is sent. The short body also has a different hash, yet
  // its length is what gets reported, so length is checked before SHA-256. Both signature rows
  // send the right bytes and fail on the signature alone: sign's second argument asks for the
  // legacy form, its third for the other key.
  const struct {
    const char* name;
    std::optional<std::uint64_t> declared;
    long status;
    std::string sent;
    ExpectedDownload expected;
    std::string error;
  } cases[] = {
      {"declared one more", body.size() + 1, 200, "", expected(body),
       "The update server declared " + std::to_string(body.size() + 1) +
           " bytes, but the signed release record requires " + size + " bytes."},
      {"declared one less", body.size() - 1, 200, "", expected(body),
       "The update server declared " + std::to_string(body.size() - 1) +
           " bytes, but the signed release record requires " + size + " bytes."},
      {"server error", std::nullopt, 503, "", expected(body),
       "Secure update download failed: HTTP 503 Service Unavailable"},
      {"one byte more", std::nullopt, 200, body + "x", expected(body),
       "The update download exceeded its signed size bound and was blocked."},
      {"one byte short", std::nullopt, 200, body.substr(1), expected(body),
       "The update download ended at " + std::to_string(body.size() - 1) + " bytes; " + size +
           " bytes were required."},
      {"other bytes", std::nullopt, 200, flipped, expected(body),
       "The update download failed its SHA-256 consistency check."},
      {"signed with another key", std::nullopt, 200, body,
       expected(body, keys.sign(body, false, true)), std::string(kSignatureVerificationFailedText)},
      {"legacy signature", std::nullopt, 200, body, expected(body, keys.sign(body, true)),
       std::string(kSignatureVerificationFailedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadSink sink = sink_for(c.expected);
    // Holds the first refusal, whichever of head, chunk or finish gave it.
    std::optional<std::string> error;
    if (!sink.head(c.status, c.declared ? length_header(*c.declared) : HttpHeaders())) {
      error = sink.failure();
    } else {
      // Stops at the first refused piece. For the body with one byte more, three pieces pass and
      // the fourth carries the byte over the limit.
      for (std::size_t at = 0; at < c.sent.size() && !error; at += 65536) {
        if (!sink.chunk(std::string_view(c.sent).substr(at, 65536))) error = sink.failure();
      }
      // finish is called only if head and all chunks were accepted.
      if (!error) {
        auto done = sink.finish();
        ASSERT_FALSE(done.ok());
        error = done.error().message();
      }
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error);
  }
}

}  // namespace
}  // namespace velmor::app
