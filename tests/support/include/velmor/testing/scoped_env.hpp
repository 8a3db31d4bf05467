#pragma once
// The process's environment for tests: set and unset a variable (for this process and the
// children it starts from then on), or set (or, with a null value, unset) one for a scope and
// restore it.

#include <cstdlib>
#include <optional>
#include <string>

namespace velmor::testing {

void set_env(const char* name, const char* value);
void unset_env(const char* name);

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      set_env(name, value);
    } else {
      unset_env(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      set_env(name_, old_->c_str());
    } else {
      unset_env(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velmor::testing
