#pragma once
// The secure updater's two build settings: the updater public key and the pinned origin list.
// Nothing at run time can change them; only a build with the test hooks compiled in also reads
// VELMOR_TEST_UPDATER_PUBLIC_KEY and VELMOR_TEST_UPDATER_ORIGINS, when set, in their place.

#include <string>

namespace velmor::app {

std::string configured_updater_public_key();
std::string configured_updater_origins();
// One more trusted CA bundle file for the updater's HTTPS requests; only a test-hooks build has
// one (VELMOR_TEST_CA_FILE), every other build trusts the system's CAs alone.
std::string configured_updater_ca_file();

}  // namespace velmor::app
