// The C run time keeps a copy of the environment for getenv, and the system keeps the one that
// children inherit and GetEnvironmentVariableW reads: both are set.

#include <windows.h>

#include <cstdlib>

#include "velmor/testing/scoped_env.hpp"

namespace velmor::testing {

void set_env(const char* name, const char* value) {
  ::SetEnvironmentVariableA(name, value);
  (void)::_putenv_s(name, value);
}

void unset_env(const char* name) {
  ::SetEnvironmentVariableA(name, nullptr);
  // An empty value removes the run time's entry.
  (void)::_putenv_s(name, "");
}

}  // namespace velmor::testing
