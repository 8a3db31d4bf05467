#pragma once
// The byte channel of an AdapterClient, which each system's file defines: a Unix socket with a
// receive time-out on Linux (a blocking read, no poll ahead of each), the switchboard's named
// pipe with overlapped reads on Windows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "velmor/testing/adapter_client.hpp"

namespace velmor::testing {

using AdapterChannelPtr = std::unique_ptr<AdapterChannel, AdapterChannelDeleter>;

// Connected to the endpoint; none when nothing takes the connection.
AdapterChannelPtr open_adapter_channel(const std::filesystem::path& endpoint);
// All of `bytes` (of `prefix`, then `body`, without copying the body behind the prefix); false
// once the channel broke.
bool channel_send(AdapterChannel& channel, std::span<const std::uint8_t> bytes);
bool channel_send(AdapterChannel& channel, std::span<const std::uint8_t> prefix,
                  std::span<const std::uint8_t> body);
// What arrived, at most `size` bytes: their number, 0 at the end of the stream, -1 when nothing
// came within `timeout` (AdapterClient::kNoTimeLimit waits as long as it takes).
long channel_receive(AdapterChannel& channel, std::uint8_t* into, std::size_t size,
                     std::chrono::milliseconds timeout);
void shutdown_channel_write(AdapterChannel& channel);

}  // namespace velmor::testing
