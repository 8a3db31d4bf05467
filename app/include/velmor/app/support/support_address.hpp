#pragma once
// The maker's support mailbox: a build setting (VELMOR_SUPPORT_EMAIL) that the data-request
// e-mail is addressed to and that its failure text names.

#include <string_view>

#ifndef VELMOR_SUPPORT_EMAIL
#define VELMOR_SUPPORT_EMAIL "support@velmor.invalid"
#endif

namespace velmor::app {

inline constexpr std::string_view kSupportEmail = VELMOR_SUPPORT_EMAIL;

}  // namespace velmor::app
