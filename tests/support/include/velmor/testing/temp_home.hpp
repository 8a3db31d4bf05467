#pragma once
// A scoped temporary HOME: a fresh folder that HOME points at while the object lives, removed
// with everything in it afterwards. Tests that touch $HOME/.velmor each make their own.

#include <filesystem>
#include <optional>
#include <string>

namespace velmor::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // $HOME/.velmor (not created).
  std::filesystem::path program_dir() const { return path_ / ".velmor"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_home_;
};

// A fresh temporary folder, removed when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmor::testing
