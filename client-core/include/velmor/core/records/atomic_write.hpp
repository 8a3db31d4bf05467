#pragma once
// The one way the client writes a file: into a new temporary file in the destination's folder,
// flushed to disk and then moved over the destination. A reader sees the old whole file or the
// new whole file, never a part; after a failure the destination is unchanged and no temporary
// file is left. The folder is created (owner-only) when missing; files are owner-only.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/text_bytes.hpp"

namespace velmor {

// The error texts of each step; `{error}` of each is the system's text, appended after ": ".
struct AtomicWriteTexts {
  const char* no_parent;
  const char* dir_create;
  const char* temp_create;
  const char* write;
  const char* sync;
  const char* replace;
};

// Records and markers: "credential path has no parent", "credential directory create failed",
// "credential temporary file create failed", "credential record write failed", "credential
// record sync failed", "credential record replace failed".
extern const AtomicWriteTexts kRecordWriteTexts;
// Fallback key files: the same steps with "credential key ..." texts.
extern const AtomicWriteTexts kKeyWriteTexts;

Status<> write_file_atomically(const std::filesystem::path& destination,
                               std::span<const std::uint8_t> bytes,
                               const AtomicWriteTexts& texts = kRecordWriteTexts);
inline Status<> write_file_atomically(const std::filesystem::path& destination,
                                      std::string_view bytes,
                                      const AtomicWriteTexts& texts = kRecordWriteTexts) {
  return write_file_atomically(destination, text_bytes(bytes), texts);
}

}  // namespace velmor
