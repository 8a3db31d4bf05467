#pragma once
// The start-up check of the installed adapter executable: the first candidate that is an
// absolute path to an existing regular file (links followed to their target) with a valid
// UTF-8 canonical path gives its canonical path; none gives the reinstall text.

#include <filesystem>
#include <optional>

#include "velmor/app/status/verified_adapter_path.hpp"

namespace velmor::app {

struct AdapterLocations {
  std::optional<std::filesystem::path> resource_dir;    // `resources/` beside the executable
  std::optional<std::filesystem::path> executable_dir;  // the running executable's folder
};

// Where the running program looks: its folder and the resource folder in it. A location that
// cannot be determined is left out.
AdapterLocations installed_adapter_locations();

// Candidates in order: `<resources>/velmor-client`, `<resources>/binaries/velmor-client`,
// `<executable folder>/velmor-client`.
AdapterCheckResult verify_adapter_executable(const AdapterLocations& locations);

}  // namespace velmor::app
