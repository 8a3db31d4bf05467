#pragma once
// The secure updater's two build settings: the updater public key and the pinned origin list.
// Nothing at run time can change them; only a build with the test hooks compiled in also reads
// VELMOR_TEST_UPDATER_PUBLIC_KEY and VELMOR_TEST_UPDATER_ORIGINS, when set, in their place.

#include <string>

namespace velmor::app {

std::string configured_updater_public_key();
std::string configured_updater_origins();

}  // namespace velmor::app
