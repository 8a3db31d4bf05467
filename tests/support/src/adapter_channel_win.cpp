// The switchboard's named pipe, opened as the adapter opens it (the platform layer's client end,
// overlapped). Each write and read is an overlapped operation waited for at once; a read that
// outlasts its time-out is cancelled, and what it read meanwhile still counts.

#include <windows.h>

#include "adapter_channel.hpp"
#include "velmor/platform/named_pipe.hpp"

namespace velmor::testing {

class AdapterChannel {
 public:
  explicit AdapterChannel(platform::NativeHandle handle)
      : pipe(std::move(handle)), event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  AdapterChannel(const AdapterChannel&) = delete;
  AdapterChannel& operator=(const AdapterChannel&) = delete;

  // The number of bytes the operation moved; none when it failed.
  template <class Start>
  std::optional<DWORD> run(Start start, DWORD timeout_ms) {
    if (!pipe.valid()) return std::nullopt;
    OVERLAPPED operation{};
    operation.hEvent = event.get();
    DWORD moved = 0;
    if (!start(&operation)) {
      if (::GetLastError() != ERROR_IO_PENDING) return std::nullopt;
      if (::WaitForSingleObject(event.get(), timeout_ms) == WAIT_TIMEOUT) {
        ::CancelIoEx(pipe.get(), &operation);
        if (!::GetOverlappedResult(pipe.get(), &operation, &moved, TRUE) || moved == 0) {
          timed_out = true;
          return std::nullopt;
        }
        return moved;
      }
    }
    if (!::GetOverlappedResult(pipe.get(), &operation, &moved, TRUE)) return std::nullopt;
    return moved;
  }

  platform::NativeHandle pipe;
  platform::NativeHandle event;
  bool timed_out = false;
};

void AdapterChannelDeleter::operator()(AdapterChannel* channel) const {
  delete channel;
}

AdapterChannelPtr open_adapter_channel(const std::filesystem::path& endpoint) {
  // While every instance serves another client, the next one comes when a session ends.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto opened = platform::open_pipe_client(endpoint);
    if (opened) return AdapterChannelPtr(new AdapterChannel(std::move(*opened)));
    if (opened.error().value() != ERROR_PIPE_BUSY) return nullptr;
    ::WaitNamedPipeW(endpoint.c_str(), 100);
  }
  return nullptr;
}

bool channel_send(AdapterChannel& channel, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto wrote = channel.run(
        [&](OVERLAPPED* operation) {
          return ::WriteFile(
                     channel.pipe.get(), bytes.data() + done,
                     static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20)),
                     nullptr, operation) != FALSE;
        },
        INFINITE);
    if (!wrote || *wrote == 0) return false;
    done += *wrote;
  }
  return true;
}

bool channel_send(AdapterChannel& channel, std::span<const std::uint8_t> prefix,
                  std::span<const std::uint8_t> body) {
  return channel_send(channel, prefix) && channel_send(channel, body);
}

long channel_receive(AdapterChannel& channel, std::uint8_t* into, std::size_t size,
                     std::chrono::milliseconds timeout) {
  const DWORD wait = timeout == AdapterClient::kNoTimeLimit
                         ? INFINITE
                         : static_cast<DWORD>(std::max<std::int64_t>(timeout.count(), 1));
  channel.timed_out = false;
  const auto got = channel.run(
      [&](OVERLAPPED* operation) {
        return ::ReadFile(channel.pipe.get(), into,
                          static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)), nullptr,
                          operation) != FALSE;
      },
      wait);
  if (got && *got > 0) return static_cast<long>(*got);
  // A broken pipe (the server closed it) and every other failure end the stream.
  return channel.timed_out ? -1 : 0;
}

void shutdown_channel_write(AdapterChannel& channel) {
  channel.pipe.reset();
}

std::filesystem::path switchboard_endpoint_in(const std::filesystem::path& runtime_dir,
                                              std::string_view pipe_name) {
  (void)runtime_dir;
  return std::filesystem::path(LR"(\\.\pipe\)") / std::string(pipe_name);
}

}  // namespace velmor::testing
