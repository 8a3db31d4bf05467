#pragma once
// The serving step of the embedded page: what the web view gets for each path it asks for under
// the page's origin, and the content security policy sent with every HTML document. The same
// step serves the custom scheme of the window and the harness's loopback page server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/app/shell/page_assets.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

struct PageResponse {
  std::string key;           // the table key that was served
  std::string content_type;  // from the key's extension
  std::vector<std::uint8_t> body;
  // Set for HTML documents only.
  std::optional<std::string> content_security_policy;
};

// The asset's plain bytes, or none when the table has no such key. A stored asset that does not
// decompress is an error (a broken build), never served half.
Result<std::optional<std::vector<std::uint8_t>>, std::string> lookup_page_asset(
    const PageAssetTable& table, std::string_view key);

// The asset for `path` (the URL's path, without query or fragment): the empty path and "/" mean
// "/index.html"; a key of the table is served as itself; a path that is no key is served as
// path + ".html" or path + "/index.html" when that is a key, and otherwise as the entry document.
Result<PageResponse, std::string> serve_page_request(const PageAssetTable& table,
                                                     std::string_view path);

// The header policy of the document `key`: the configured policy with the table's script hash
// sources and the document's own script sources appended to `script-src`. The document's style
// sources go to `style-src` only while it does not allow 'unsafe-inline': a browser that sees a
// hash there ignores 'unsafe-inline', which would switch off the page's inline styles.
std::string page_security_policy(const PageAssetTable& table, std::string_view key);

// "text/html", "text/javascript", "text/css", "image/png", ... by the key's extension.
std::string_view page_content_type(std::string_view key);

}  // namespace velmor::app
