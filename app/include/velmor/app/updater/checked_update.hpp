#pragma once
// What an update check leaves for the download: the validated release record together with the
// updater key and the pinned origins it was validated with, so that every later check of the
// same update uses exactly those and never rebuilds them from the build settings.

#include <string>
#include <vector>

#include "velmor/app/updater/active_release.hpp"
#include "velmor/app/updater/updater_plugin.hpp"

namespace velmor::app {

struct CheckedUpdate {
  ValidatedRelease validated;
  std::string public_key;
  std::vector<std::string> pinned_origins;
  // The updater's offer, without the check's request headers; it installs the bytes.
  PluginUpdate update;
};

}  // namespace velmor::app
