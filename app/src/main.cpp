// Velmorix desktop client.
#include <cstdio>

#include "velmor/core/build_info.hpp"

int main() {
  const std::string_view version = velmor::installed_version();
  std::printf("Velmorix %.*s\n", static_cast<int>(version.size()), version.data());
  return 0;
}
