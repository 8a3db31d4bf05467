/*
 * Sets variables with setenv(), overwriting a present value, and removes them with unsetenv().
 */
#include <stdlib.h>

#include "velmor/testing/scoped_env.hpp"

namespace velmor::testing {

void set_env(const char* name, const char* value) {
  ::setenv(name, value, 1);
}

void unset_env(const char* name) {
  ::unsetenv(name);
}

}  // namespace velmor::testing
