#pragma once
// A later start's request to the running instance as it crosses the single instance's socket or
// pipe: a tag, the working folder, then each argument, every field ended by a NUL byte. The
// primary answers one byte once it has taken the request, so that the later start ends only
// after the first has acted.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/platform/single_instance.hpp"

namespace velmor::platform::launch_wire {

inline constexpr std::size_t kMaxRequestBytes = 256 * 1024;
inline constexpr char kAck = '\x06';

std::string encode(const LaunchRequest& request);
// None for bytes that are not one whole request.
std::optional<LaunchRequest> decode(std::string_view bytes);

}  // namespace velmor::platform::launch_wire
