#pragma once
// The updater endpoint's manifest for a release the service offers.

#include <nlohmann/json.hpp>
#include <string>

namespace velmor::testing {

// The manifest that agrees with `release` (a record as `/api/v1/releases/active` answers it),
// with the notes and publication date given.
nlohmann::ordered_json updater_manifest_for(const nlohmann::ordered_json& release,
                                            const std::string& notes = "",
                                            const std::string& pub_date = "");

}  // namespace velmor::testing
