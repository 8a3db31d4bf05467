// The serving step of the page: over the table built into the program (checked against the build's
// dist/ folder) and over small tables that show the fallbacks and the failures.

#include "velmor/app/shell/page_serving.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "velmor/app/shell/shell_constants.hpp"
#include "velmor/page/embedded_page.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

// Sends paths through serve_page_request and checks the key, body, type and policy that come back.
// The EmbeddedPageTest cases take the table built into the program and compare it with the files
// in the dist folder, working out the script digests afresh. The PageServingTest cases mostly
// build a SmallTable from short literals or damaged bytes, to reach fallbacks and errors that the
// real page does not show. The reader here returns an empty vector for a file it cannot open, so a
// missing file shows up as a failed comparison.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// 'sha256-<base64>' worked out here with OpenSSL, apart from the build's own node code.
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  // EVP_MAX_MD_SIZE has room for any digest; SHA-256 sets size to 32.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  // 32 bytes encode to 44 characters with padding, and EVP_EncodeBlock adds a terminating zero, so
  // 45 of the 64 are used. The returned length leaves out that zero.
  unsigned char encoded[64];
  int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

// The directive `name` of a policy, as its list of sources.
std::vector<std::string> directive(const std::string& policy, const std::string& name) {
  // The name must stand at the start or after a semicolon, so a shorter name cannot match inside a
  // longer one. For "default-src 'self'; img-src 'self' data:" and the name img-src, group 2 is
  // "'self' data:", which splits into two sources.
  std::regex pattern("(^|; *)" + name + " ([^;]*)");
  std::smatch match;
  // An absent directive gives an empty list, which matches none of the lists expected here.
  if (!std::regex_search(policy, match, pattern)) return {};
  std::vector<std::string> sources;
  std::istringstream words(match[2].str());
  for (std::string word; words >> word;) sources.push_back(word);
  return sources;
}

// Fixed when the test is compiled; the folder must still be there when it runs.
const fs::path kDist = VELMOR_PAGE_DIST;

// Finds a script by the fixed start of its file name, as the rest may change between builds. The
// extension check passes over a stylesheet with the same prefix. Directory order is unspecified,
// so a prefix should fit one script only.
fs::path dist_script(const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator(kDist / "assets")) {
    auto name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && entry.path().extension() == ".js") return entry.path();
  }
  // ADD_FAILURE does not stop the test; the empty path makes the digest comparison fail as well.
  ADD_FAILURE() << "dist/ has no " << prefix << "*.js";
  return {};
}

TEST(EmbeddedPageTest, EveryAssetIsItsDistFileAndNothingElse) {
  const auto& table = page::embedded_page_assets();
  std::set<std::string> keys;
  for (const auto& asset : table.assets) keys.insert(std::string(asset.key));
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (entry.is_regular_file())
      files.insert("/" + fs::relative(entry.path(), kDist).generic_string());
  }
  EXPECT_EQ(keys, files);
  // Equal sets could both be empty or both lack a file; the fixed count rules that out.
  EXPECT_EQ(keys.size(), 7u);
  for (const auto& key : files) {
    // The result has two layers: an error means the asset could not be unpacked, an empty value
    // means the table has no such key.
    auto plain = lookup_page_asset(table, key);
    ASSERT_TRUE(plain.ok()) << plain.error();
    ASSERT_TRUE(plain->has_value()) << key;
    // The leading slash has to go: joining an absolute path with `/` would discard kDist and read
    // from the file system root.
    EXPECT_EQ(**plain, read_file(kDist / key.substr(1))) << key;
  }
  auto missing = lookup_page_asset(table, "/assets/none.js");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(EmbeddedPageTest, TheRootAndUnknownPathsGiveTheEntryDocumentWithThePolicy) {
  const auto& table = page::embedded_page_assets();
  const auto entry = read_file(kDist / "index.html");
  // Dot segments and percent escapes get no special treatment. They match no key, so they end at
  // the entry document like any unknown route.
  for (std::string path : {"", "/", "/index.html", "/vaults/settings", "/assets/index-00000000.js",
                           "/..", "/index.html/", "/%2e%2e/etc/passwd"}) {
    SCOPED_TRACE(path);
    auto served = serve_page_request(table, path);
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->content_type, "text/html");
    EXPECT_EQ(served->body, entry);
    ASSERT_TRUE(served->content_security_policy);
    EXPECT_EQ(*served->content_security_policy, page_security_policy(table, "/index.html"));
  }
}

TEST(EmbeddedPageTest, ScriptSourceHoldsSelfAndTheDigestsOfTheThreeScripts) {
  const auto& table = page::embedded_page_assets();
  auto served = serve_page_request(table, "/");
  ASSERT_TRUE(served.ok() && served->content_security_policy);
  const std::string policy = *served->content_security_policy;
  // Vectors are compared in order, so this also fixes the order of the digests: window, index,
  // event.
  EXPECT_EQ(directive(policy, "script-src"),
            (std::vector<std::string>{"'self'", sha256_source(read_file(dist_script("window-"))),
                                      sha256_source(read_file(dist_script("index-"))),
                                      sha256_source(read_file(dist_script("event-")))}));
  // Every other directive is the configured one.
  EXPECT_EQ(directive(policy, "default-src"), std::vector<std::string>{"'self'"});
  EXPECT_EQ(directive(policy, "img-src"), (std::vector<std::string>{"'self'", "data:"}));
  EXPECT_EQ(directive(policy, "style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(directive(policy, "connect-src"), std::vector<std::string>{"'none'"});
  // The entry document has a record but no inline sources, so the three script digests above are
  // all that is added to 'self'.
  ASSERT_EQ(table.document_hashes.size(), 1u);
  EXPECT_EQ(table.document_hashes[0].key, "/index.html");
  EXPECT_TRUE(table.document_hashes[0].sources.empty());
}

TEST(EmbeddedPageTest, AssetsCarryTheTypeOfTheirExtensionAndNoPolicy) {
  const auto& table = page::embedded_page_assets();
  std::set<std::string> types;
  for (const auto& asset : table.assets) {
    auto served = serve_page_request(table, asset.key);
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->key, asset.key);
    types.insert(served->content_type);
    // Checks both directions: HTML must carry a policy, and an asset of another type must not.
    EXPECT_EQ(served->content_security_policy.has_value(), served->content_type == "text/html")
        << asset.key;
  }
  // The set shows that each of the four types occurs and that no asset fell through to
  // application/octet-stream.
  EXPECT_EQ(types,
            (std::set<std::string>{"text/html", "text/javascript", "text/css", "image/png"}));
}

// ---- small tables ----

std::vector<std::uint8_t> compress(std::string_view plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t size = out.size();
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
      reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  // The unused tail must be cut off, since bytes after the end of the stream make an asset
  // invalid.
  out.resize(size);
  return out;
}

// Holds the keys and compressed bytes behind a hand-made table. Add the assets first, then call
// table(), and keep this object in scope while the table is used.
class SmallTable {
 public:
  // Stores the bytes as given, so a test can put in data that is not valid brotli; add_plain
  // compresses first.
  void add(std::string key, std::vector<std::uint8_t> stored) {
    keys_.push_back(std::move(key));
    stored_.push_back(std::move(stored));
  }
  void add_plain(std::string key, std::string_view plain) { add(std::move(key), compress(plain)); }

  PageAssetTable table(std::span<const HashSource> scripts = {},
                       std::span<const DocumentHashes> documents = {}) {
    // Rebuilt on each call, because add() may have moved the strings and buffers, and so that a
    // second call does not list assets twice.
    assets_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) assets_.push_back({keys_[i], stored_[i]});
    return {assets_, scripts, documents};
  }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> stored_;
  std::vector<EmbeddedAsset> assets_;
};

TEST(PageServingTest, PathsFallBackToHtmlThenIndexThenTheEntryDocument) {
  SmallTable small;
  small.add_plain("/index.html", "entry");
  small.add_plain("/about.html", "about");
  small.add_plain("/docs/index.html", "docs");
  small.add_plain("/docs.html", "docs page");
  small.add_plain("/guide/index.html", "guide");
  small.add_plain("/assets/app.js", "js");
  auto table = small.table();
  struct Case {
    const char* path;
    const char* key;
    const char* body;
  };
  // The order is the exact key, then ".html", then "/index.html", then the entry document.
  // "/guide" has no guide.html and so reaches guide/index.html, while "/assets/app" is not
  // completed to app.js. Keys are case-sensitive, so "/ABOUT" misses about.html.
  const Case cases[] = {
      {"", "/index.html", "entry"},
      {"/", "/index.html", "entry"},
      {"/about", "/about.html", "about"},
      {"/about.html", "/about.html", "about"},
      {"/docs", "/docs.html", "docs page"},  // ".html" is tried before "/index.html"
      {"/docs/index.html", "/docs/index.html", "docs"},
      {"/guide", "/guide/index.html", "guide"},
      {"/guide/", "/guide/index.html", "guide"},
      {"/assets/app.js", "/assets/app.js", "js"},
      {"/assets/app", "/index.html", "entry"},
      {"/ABOUT", "/index.html", "entry"},
      {"/nothing/here", "/index.html", "entry"},
  };
  for (const auto& c : cases) {
    auto served = serve_page_request(table, c.path);
    ASSERT_TRUE(served.ok()) << c.path << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(text_of(served->body), c.body) << c.path;
  }
}

TEST(PageServingTest, BrokenStoredBytesAndAMissingEntryAreErrorsNotPartialPages) {
  const auto good = compress(std::string(5000, 'x') + "end");
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto trailing = good;
  // The stream before this byte is complete, so a decoder that stops at its end would succeed; the
  // leftover input has to be noticed too.
  trailing.push_back(0);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> broken = {
      {"not brotli", {0xff, 0xff, 0xff, 0xff}},
      {"cut short", truncated},
      {"bytes after the stream", trailing},
  };
  for (const auto& [name, stored] : broken) {
    SmallTable small;
    small.add("/index.html", stored);
    auto table = small.table();
    auto served = serve_page_request(table, "/");
    ASSERT_FALSE(served.ok()) << name;
    EXPECT_EQ(served.error(), "the page asset /index.html is not valid brotli data") << name;
  }
  SmallTable no_entry;
  // Without /index.html the fallback chain has nowhere to end, which must be an error and not an
  // empty page.
  no_entry.add_plain("/assets/app.js", "js");
  auto table = no_entry.table();
  auto served = serve_page_request(table, "/elsewhere");
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error(), "the page has no entry document /index.html");
}

TEST(PageServingTest, DocumentSourcesJoinTheScriptHashesButNeverDisableInlineStyles) {
  SmallTable small;
  small.add_plain("/index.html", "<p>entry</p>");
  small.add_plain("/other.html", "<p>other</p>");
  const HashSource scripts[] = {{HashKind::script, "'sha256-AAA='"},
                                {HashKind::script, "'sha256-BBB='"}};
  const HashSource inline_sources[] = {{HashKind::script, "'sha256-CCC='"},
                                       {HashKind::style, "'sha256-DDD='"}};
  // Listed with /other.html first, so the sources must be found by key and not by position.
  const DocumentHashes documents[] = {{"/other.html", inline_sources}, {"/index.html", {}}};
  auto table = small.table(scripts, documents);
  EXPECT_EQ(page_security_policy(table, "/index.html"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB='; connect-src 'none'");
  // Only the script hash CCC is added, after the shared ones. The style hash DDD is left out,
  // because browsers ignore 'unsafe-inline' in a directive that also has a hash.
  EXPECT_EQ(page_security_policy(table, "/other.html"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC='; connect-src 'none'");
  // With no hashes at all the configured policy comes back unchanged.
  auto empty = SmallTable().table();
  EXPECT_EQ(page_security_policy(empty, "/index.html"), shell_constants::kContentSecurityPolicy);
}

TEST(PageServingTest, ContentTypesFollowTheExtension) {
  // The last case has no dot, so its name "js" must not be taken for an extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-1.js", "text/javascript"},
      {"/assets/index-1.css", "text/css"},
      {"/assets/logo.png", "image/png"},
      {"/assets/data.bin", "application/octet-stream"},
      {"/assets/js", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(page_content_type(key), type) << key;
}

}  // namespace
}  // namespace velmor::app
