/*
 * Answers page requests from a table of brotli-compressed assets built into the program. A path is
 * first resolved to a key, then the asset is unpacked, given a content type and, for HTML, a
 * security policy extended with the hashes for that document. Unknown paths fall back to the entry
 * document, so a request fails only when that document is missing or the stored data cannot be
 * decoded. Nothing is cached: each request unpacks its asset again.
 */
#include "velmor/app/shell/page_serving.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "velmor/app/shell/shell_constants.hpp"

namespace velmor::app {
namespace {

// Far above any page file; a stored asset that claims more is a broken build.
constexpr std::size_t kMaxPlainAssetBytes = 64u << 20;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Unpacks in rounds of up to 16 KiB. The whole input is offered at once, so a decoder that asks
// for more input means the data was cut short.
Result<std::vector<std::uint8_t>, std::string> decompress(std::string_view key,
                                                          std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder)
    return err(std::string("out of memory decoding the page asset ") + std::string(key));
  std::vector<std::uint8_t> plain;
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::uint8_t buffer[16384];
  for (;;) {
    // The output space is renewed each round, while the decoder itself advances the input pointer
    // and count.
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    plain.insert(plain.end(), buffer, next_out);
    // Tested after every round, so the result can pass the limit by at most one buffer before
    // decoding stops.
    if (plain.size() > kMaxPlainAssetBytes) {
      return err("the page asset " + std::string(key) + " is larger than any page file");
    }
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) break;  // bytes after the end of the stream
      return plain;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    break;  // an error, or the stored bytes end before the stream does
  }
  return err("the page asset " + std::string(key) + " is not valid brotli data");
}

// Keys are compared exactly and include the leading slash. The pointer refers into the table and
// is valid only as long as its assets are.
const EmbeddedAsset* find_asset(const PageAssetTable& table, std::string_view key) {
  auto it = std::find_if(table.assets.begin(), table.assets.end(),
                         [&](const EmbeddedAsset& asset) { return asset.key == key; });
  return it == table.assets.end() ? nullptr : &*it;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The key that answers `path`, by the fallbacks of the serving step.
std::string resolve_key(const PageAssetTable& table, std::string_view path) {
  static constexpr std::string_view kEntry = "/index.html";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return std::string(kEntry);
  std::string key = "/" + std::string(path);
  // An exact key wins over the guesses below.
  if (find_asset(table, key)) return key;
  std::string stem = key;
  while (stem.size() > 1 && stem.back() == '/') stem.pop_back();
  // For "settings/" the stem is "/settings", so "/settings.html" is tried first and then
  // "/settings/index.html".
  for (std::string candidate : {stem + ".html", stem + "/index.html"}) {
    if (find_asset(table, candidate)) return candidate;
  }
  // A missing script or image also ends here and receives the entry document instead of an error.
  return std::string(kEntry);
}

// Appends `sources` to the directive `name` of `policy`; a directive that is missing is added.
std::string append_sources(std::string policy, std::string_view name,
                           const std::vector<std::string_view>& sources) {
  // Without sources the policy stays as it is, so no empty directive is added.
  if (sources.empty()) return policy;
  std::string joined;
  for (auto source : sources) joined += " " + std::string(source);
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::size_t first = policy.find_first_not_of(' ', start);
    // The name must be followed by a space or the directive's end, so "script-src" does not match
    // "script-src-elem".
    if (first < end && policy.compare(first, name.size(), name) == 0 &&
        (first + name.size() == end || policy[first + name.size()] == ' ')) {
      // Spaces before the semicolon are skipped, so the new sources directly follow the last
      // existing one.
      std::size_t last = policy.find_last_not_of(' ', end - 1);
      policy.insert(last + 1, joined);
      return policy;
    }
    start = end + 1;
  }
  // For example, "default-src 'self'" gains "; style-src" followed by the sources.
  return policy + "; " + std::string(name) + joined;
}

std::string_view directive_of(std::string_view policy, std::string_view name) {
  std::size_t at = policy.find(name);
  while (at != std::string_view::npos) {
    // A hit in the middle of a longer word is passed over, and the search goes on one character
    // further.
    bool starts = at == 0 || policy[at - 1] == ' ' || policy[at - 1] == ';';
    if (starts) {
      std::size_t end = policy.find(';', at);
      return policy.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    }
    at = policy.find(name, at + 1);
  }
  return {};
}

}  // namespace

std::string_view page_content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".ico", "image/x-icon"},   {".woff2", "font/woff2"},
  };
  // Each extension begins with its only dot, so none is a suffix of another and the order of the
  // rows does not matter.
  for (const auto& [extension, type] : kTypes) {
    if (ends_with(key, extension)) return type;
  }
  return "application/octet-stream";
}

// Has three outcomes: an error when the stored data cannot be unpacked, an empty optional when the
// key is unknown, and the plain bytes otherwise.
Result<std::optional<std::vector<std::uint8_t>>, std::string> lookup_page_asset(
    const PageAssetTable& table, std::string_view key) {
  const EmbeddedAsset* asset = find_asset(table, key);
  if (!asset) return std::optional<std::vector<std::uint8_t>>();
  auto plain = decompress(key, asset->brotli);
  if (!plain.ok()) return err(std::move(plain).error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*plain));
}

std::string page_security_policy(const PageAssetTable& table, std::string_view key) {
  std::vector<std::string_view> scripts;
  std::vector<std::string_view> styles;
  // These hashes apply to every document; those in the next loop only to the document with this
  // key.
  for (const auto& hash : table.script_hashes) {
    (hash.kind == HashKind::script ? scripts : styles).push_back(hash.source);
  }
  for (const auto& document : table.document_hashes) {
    if (document.key != key) continue;
    for (const auto& hash : document.sources) {
      (hash.kind == HashKind::script ? scripts : styles).push_back(hash.source);
    }
  }
  std::string policy =
      append_sources(std::string(shell_constants::kContentSecurityPolicy), "script-src", scripts);
  // Browsers ignore 'unsafe-inline' once a hash stands in the same directive, so adding hashes
  // here would block the inline styles the policy allows.
  if (directive_of(policy, "style-src").find("'unsafe-inline'") == std::string_view::npos) {
    policy = append_sources(std::move(policy), "style-src", styles);
  }
  return policy;
}

Result<PageResponse, std::string> serve_page_request(const PageAssetTable& table,
                                                     std::string_view path) {
  PageResponse response;
  response.key = resolve_key(table, path);
  auto plain = lookup_page_asset(table, response.key);
  if (!plain.ok()) return err(std::move(plain).error());
  // The resolved key is either in the table or the entry document, so an absent asset can only be
  // the entry document itself.
  if (!plain->has_value()) return err(std::string("the page has no entry document /index.html"));
  response.body = std::move(**plain);
  response.content_type = std::string(page_content_type(response.key));
  // Other files leave the policy unset, and the caller then sends no such header.
  if (ends_with(response.key, ".html")) {
    response.content_security_policy = page_security_policy(table, response.key);
  }
  return response;
}

}  // namespace velmor::app
