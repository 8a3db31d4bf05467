#pragma once
// A new empty folder under the system's temporary folder, removed with what it holds when
// dropped.

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace velmor::platform::testing {

class TempFolder {
 public:
  TempFolder() {
    static unsigned counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            (L"velmor-store-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(++counter));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmor::platform::testing
