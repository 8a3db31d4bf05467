/*
 * Creates temporary folders that last as long as their objects; TempHome also points the profile
 * variable at its folder and restores it afterwards.
 */
#include "velmor/testing/temp_home.hpp"

#include <cstdlib>

#include "temp_home_parts.hpp"
#include "velmor/testing/scoped_env.hpp"

namespace velmor::testing {

TempHome::TempHome() : path_(detail::make_temp_dir()) {
  // Kept empty when the variable was unset, so the destructor unsets it again.
  if (const char* h = std::getenv(detail::kProfileVariable)) previous_home_ = h;
  set_env(detail::kProfileVariable, path_.string().c_str());
}

TempHome::~TempHome() {
  if (previous_home_) {
    set_env(detail::kProfileVariable, previous_home_->c_str());
  } else {
    unset_env(detail::kProfileVariable);
  }
  std::error_code ec;
  // A test may have taken away the owner's rights, which would block the removal.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir() : path_(detail::make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace velmor::testing
