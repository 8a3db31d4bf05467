#pragma once
// One encrypted record file of the program's folder, described once: its storage-key label, its
// file name, and how its payload is read and written. Loading and saving are the same steps for
// every record: find the file, open or seal it under the label's key, read or write the payload.

#include <filesystem>
#include <optional>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/program_paths.hpp"

namespace velmor {

template <class T>
struct RecordFile {
  std::string_view label;
  std::string_view file_name;
  Result<T> (*read)(const SecretJson& payload);
  Result<SecretString> (*encode)(const T& record);

  Result<std::filesystem::path> path() const { return program_file_path(file_name); }

  // None when there is no record.
  Result<std::optional<T>> load() const {
    auto where = path();
    if (!where) return err(std::move(where).error());
    return load_encrypted_record(label, *where, read);
  }

  Status<> save(const T& record) const {
    auto where = path();
    if (!where) return err(std::move(where).error());
    auto json = encode(record);
    if (!json) return err(std::move(json).error());
    return save_encrypted_record(label, *where, *json);
  }
};

}  // namespace velmor
