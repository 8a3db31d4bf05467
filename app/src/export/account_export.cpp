/*
 * Fetches the whole account export page by page, wraps the pages in one JSON document and hands it
 * to the save dialog. Paging is driven by the server's cursor, and the as_of value from an early
 * page is sent back with later requests. The passphrase is placed in each request body and wiped
 * after each request, and the finished document is held in a SecretString.
 */
#include "velmor/app/export/account_export.hpp"

#include <sodium.h>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/vaults/vault_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kReadme =
    "Each page contains account metadata and sections. Combine arrays from the same section in "
    "page order. Export each listed vault separately for its readable memory content.";
// Pins the length of the text, so an edit that changes it fails to compile until this number is
// changed as well.
static_assert(kReadme.size() == 170);

constexpr std::string_view kInvalidCursorText =
    "Server returned an invalid export cursor. Retry export.";

// The next offset a page gives, or none on the last page.
std::optional<std::uint64_t> next_offset(const nlohmann::json& page) {
  static const nlohmann::json::json_pointer kCursor("/pagination/next_offset");
  if (!page.is_object() || !page.contains(kCursor)) return std::nullopt;
  const nlohmann::json& cursor = page.at(kCursor);
  // A cursor such as -1, 5.0 or "5" is not an unsigned integer and counts as no cursor, which ends
  // the paging.
  if (!cursor.is_number_unsigned()) return std::nullopt;
  return cursor.get<std::uint64_t>();
}

// The password's one copy in a request body, written in place (no temporary copies) and wiped
// once the request is done.
void put_text_member(nlohmann::json& body, const char* name, const SecretString& secret) {
  body[name] = std::string();
  body[name].get_ref<std::string&>().assign(secret.view());
}

void wipe_text_member(nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return;
  auto& text = it->get_ref<std::string&>();
  // clear() only resets the length, so the bytes are overwritten first, while size() still covers
  // them.
  sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace

Result<nlohmann::json> fetch_account_export_pages(const SecretString& passphrase) {
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session,
                          load_session_for_vault_command("Sign in first."));
  nlohmann::json pages = nlohmann::json::array();
  std::uint64_t offset = 0;
  nlohmann::json as_of = nullptr;
  for (;;) {
    nlohmann::json body = nlohmann::json::object();
    body["as_of"] = as_of;
    body["offset"] = offset;
    put_text_member(body, "passphrase", passphrase);
    auto page = authenticated_post_json(session, endpoints::kAccountExport, body);
    // Runs before the result is looked at, so the passphrase is wiped on failure as well.
    wipe_text_member(body, "passphrase");
    if (!page) return err(std::move(page).error());
    // The first value that is not null is kept for all later requests; until one arrives, null is
    // sent.
    if (as_of.is_null() && page->is_object()) {
      if (auto it = page->find("as_of"); it != page->end()) as_of = *it;
    }
    // Read before the page is moved into the array on the next line.
    const std::optional<std::uint64_t> cursor = next_offset(*page);
    pages.push_back(std::move(*page));
    if (!cursor) break;
    // The offset must grow strictly. After a request at offset 200, a cursor of 200 or 0 is an
    // error, as following it could repeat pages without end.
    if (*cursor <= offset) return err(ClientError(std::string(kInvalidCursorText)));
    offset = *cursor;
  }
  return pages;
}

Result<SecretString> account_export_document(const nlohmann::json& pages) {
  nlohmann::ordered_json document;
  document["format"] = std::string(kAccountExportFormat);
  document["pages"] = pages;
  document["readme"] = std::string(kReadme);
  std::string text;
  try {
    text = document.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return err(ClientError(e.what()));
  }
  SecretString out(text);
  // The serialized text was an ordinary string, so it is wiped once the SecretString has its copy.
  sodium_memzero(text.data(), text.capacity());
  return out;
}

ExportSaveOutcome export_account(const ExportSaveDialog& save, const SecretString& passphrase) {
  VELMOR_ASSIGN_OR_RETURN(nlohmann::json pages, fetch_account_export_pages(passphrase));
  VELMOR_ASSIGN_OR_RETURN(SecretString document, account_export_document(pages));
  // The page tree is released before the dialog opens, since the dialog may wait on the user for a
  // long time.
  pages = nullptr;
  return save_export_file(save, kAccountExportFileName, document.bytes());
}

}  // namespace velmor::app
