#pragma once
// Distinct, well-formed ids for the records a test makes.

#include <cstdio>
#include <string>

namespace velmor::testing {

// A version-4 UUID whose last group is n: the id of the n-th record of a test.
inline std::string nth_id(int n) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

}  // namespace velmor::testing
