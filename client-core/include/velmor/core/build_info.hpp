#pragma once
// What the build says about the program it makes: the version it installs and the platform
// whose releases it takes. Both are build settings, compiled into one small library
// (velmor-build-info), so a build with another setting relinks rather than recompiles.

#include <string_view>

namespace velmor {

// The installed version, the build setting VELMOR_INSTALLED_VERSION (its default is in the top
// CMakeLists.txt). The status record, the release check and `velmor-app --version` read it.
std::string_view installed_version();

// The release target: the operating system, `-`, the processor ("linux-x86_64"), from the
// system the build is made for.
std::string_view release_target();

}  // namespace velmor
