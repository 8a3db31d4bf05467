// Velmorix desktop client.
#include <cstdio>

#include "velmor/core/constants.hpp"

int main() {
  std::printf("Velmorix %.*s\n", static_cast<int>(velmor::constants::kInstalledVersion.size()),
              velmor::constants::kInstalledVersion.data());
  return 0;
}
