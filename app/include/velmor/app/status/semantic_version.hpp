#pragma once
// Semantic versions (SemVer 2.0.0): parsing of the strict text form and the total order used to
// compare releases: major, minor and patch numerically, then pre-release precedence (a version
// without a pre-release ranks above the same version with one), then build metadata as the
// last tie-break.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::app {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;

  // None unless `text` is exactly MAJOR.MINOR.PATCH[-PRE][+BUILD] without leading zeros in the
  // numbers (nor in numeric pre-release identifiers) and without white space.
  static std::optional<SemanticVersion> parse(std::string_view text);
  // The canonical text: MAJOR.MINOR.PATCH, then `-` and the pre-release identifiers and `+` and
  // the build identifiers when there are any, each list joined by `.`.
  std::string to_string() const;

  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }
};

// Whether `text` parses and prints back to exactly itself: no leading `v`, no leading zeros, no
// white space.
[[nodiscard]] bool is_canonical_version(std::string_view text);

}  // namespace velmor::app
