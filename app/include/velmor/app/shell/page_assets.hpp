#pragma once
// The shape of the page built into the program: a constant table from each file's path to its
// brotli-compressed bytes, the hash sources of the page's scripts, and for each HTML document the
// hash sources of its inline scripts and styles. The table itself is generated when the program
// is built (velmor/page/embedded_page.hpp); tests build small ones of their own.

#include <cstdint>
#include <span>
#include <string_view>

namespace velmor::app {

struct EmbeddedAsset {
  std::string_view key;                  // path below the build output, with a leading "/"
  std::span<const std::uint8_t> brotli;  // the file's bytes, compressed
};

enum class HashKind { script, style };

// A content-security-policy source of the form 'sha256-<base64 of the digest>'.
struct HashSource {
  HashKind kind;
  std::string_view source;
};

struct DocumentHashes {
  std::string_view key;  // an HTML document of the table
  std::span<const HashSource> sources;
};

struct PageAssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const HashSource> script_hashes;  // window module, page script, event module
  std::span<const DocumentHashes> document_hashes;
};

}  // namespace velmor::app
