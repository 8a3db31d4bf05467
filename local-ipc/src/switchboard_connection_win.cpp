// The adapter's connection over the switchboard's named pipe. The pipe is opened for
// identification only, and nothing is sent until its owner has been checked to be this user.

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "adapter_end.hpp"
#include "pipe_stream.hpp"
#include "velmor/ipc/switchboard_connection.hpp"
#include "velmor/platform/named_pipe.hpp"

namespace velmor::ipc {

using detail::PipeStream;

namespace {

struct PipeParts final : detail::StreamParts<PipeStream> {
  using StreamParts::StreamParts;
  void close() override {
    asio::error_code ignored;
    end.stream.close(ignored);
  }
};

// While every instance serves another adapter, the open is tried again this often until the
// handshake's time is up.
constexpr std::chrono::milliseconds kBusyRetry{20};

std::string system_text(const std::error_code& ec) {
  return ec.message();
}

}  // namespace

asio::awaitable<Result<SwitchboardConnection, ConnectError>> SwitchboardConnection::open(
    std::filesystem::path socket_path, const SwitchboardSecret& secret,
    std::chrono::milliseconds handshake_timeout) {
  using Kind = ConnectError::Kind;
  using detail::connect_error;
  auto executor = co_await asio::this_coro::executor;
  const auto busy_until = std::chrono::steady_clock::now() + handshake_timeout;
  platform::NativeHandle pipe;
  for (;;) {
    auto opened = platform::open_pipe_client(socket_path);
    if (opened) {
      pipe = std::move(*opened);
      break;
    }
    const std::error_code failed = opened.error();
    if (failed.value() == ERROR_FILE_NOT_FOUND || failed.value() == ERROR_PATH_NOT_FOUND) {
      co_return err(connect_error(Kind::absent, system_text(failed)));
    }
    if (failed.value() != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= busy_until) {
      co_return err(connect_error(Kind::failed, system_text(failed)));
    }
    asio::steady_timer pause(executor, kBusyRetry);
    co_await pause.async_wait(detail::kAsTuple);
  }
  // Nothing is sent to a pipe that another user made: it could be anyone's.
  auto own = platform::owner_is_current_user(pipe.get());
  if (!own) co_return err(connect_error(Kind::failed, own.error().message()));
  if (!*own) co_return err(connect_error(Kind::untrusted, "switchboard runs as another user"));

  asio::windows::stream_handle handle(executor);
  asio::error_code adopt_failed;
  handle.assign(pipe.get(), adopt_failed);
  if (adopt_failed) co_return err(connect_error(Kind::failed, adopt_failed.message()));
  (void)pipe.release();  // the stream handle owns it now
  auto parts = std::make_unique<PipeParts>(PipeStream(std::move(handle)));

  co_return co_await detail::handshake_and_connect(std::move(parts), secret, handshake_timeout);
}

}  // namespace velmor::ipc
