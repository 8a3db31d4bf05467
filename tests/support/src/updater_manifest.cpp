/*
 * Recasts a release record as an updater manifest, so that both describe one release; notes and
 * pub_date come from the caller.
 */
#include "velmor/testing/updater_manifest.hpp"

namespace velmor::testing {

// `release` must hold each key read below: on a const object operator[] cannot add a missing one.
nlohmann::ordered_json updater_manifest_for(const nlohmann::ordered_json& release,
                                            const std::string& notes, const std::string& pub_date) {
  return {{"version", release["version"]},
          {"url", release["download_url"]},
          {"signature", release["updater_signature"]},
          {"notes", notes},
          {"pub_date", pub_date},
          {"release_id", release["id"]},
          {"release_attestation_signature", release["release_attestation_signature"]},
          {"size_bytes", release["size_bytes"]},
          {"checksum_sha256", release["checksum_sha256"]},
          {"allow_downgrade", release["allow_downgrade"]}};
}

}  // namespace velmor::testing
