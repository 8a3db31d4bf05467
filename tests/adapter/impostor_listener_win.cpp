// The impostor's pipe is made as the switchboard makes its own (the platform layer's first
// instance, owned by the user, overlapped), so that only the proof gives it away. Each read and
// write is an overlapped operation waited for at once.

#include <windows.h>

#include <stdexcept>

#include "impostor_listener.hpp"
#include "velmor/platform/named_pipe.hpp"

namespace velmor::client {
namespace {

class PipeConnection : public ImpostorListener::Connection {
 public:
  // Both handles are borrowed from the PipeEndpoint, which has to outlive this connection. Sharing
  // one event works because only one operation is in flight at a time.
  PipeConnection(HANDLE pipe, HANDLE event) : pipe_(pipe), event_(event) {}

  bool write_all(const std::vector<std::uint8_t>& bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const DWORD n = run([&](OVERLAPPED* o) {
        return ::WriteFile(pipe_, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                           nullptr, o);
      });
      // run() gives 0 for a failure, so stopping here also keeps the loop from spinning without
      // progress.
      if (n == 0) return false;
      done += n;
    }
    return true;
  }
  std::size_t read_some(std::uint8_t* into, std::size_t size) override {
    return run([&](OVERLAPPED* o) {
      return ::ReadFile(pipe_, into, static_cast<DWORD>(size), nullptr, o);
    });
  }

 private:
  template <class Start>
  DWORD run(Start start) {
    // The structure can live on the stack because this function returns only after the operation
    // has failed to start or has finished. ERROR_IO_PENDING is the normal answer of a started
    // operation; the TRUE below waits for its end. A closed pipe comes back as 0, which
    // read_some() reports as the end of the stream.
    OVERLAPPED operation{};
    operation.hEvent = event_;
    if (!start(&operation) && ::GetLastError() != ERROR_IO_PENDING) return 0;
    DWORD moved = 0;
    if (!::GetOverlappedResult(pipe_, &operation, &moved, TRUE)) return 0;
    return moved;
  }

  HANDLE pipe_;
  HANDLE event_;
};

class PipeEndpoint : public ImpostorListener::Endpoint {
 public:
  explicit PipeEndpoint(const std::filesystem::path& path)
      : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    auto pipe = platform::create_pipe_instance(path, true);
    if (!pipe) throw std::runtime_error("impostor listen");
    pipe_ = std::move(*pipe);
  }

  std::unique_ptr<ImpostorListener::Connection> accept() override {
    OVERLAPPED operation{};
    operation.hEvent = event_.get();
    // A client may connect between the creation of the pipe and this call. Windows then reports
    // ERROR_PIPE_CONNECTED, which counts as a connection although the call returned FALSE.
    if (!::ConnectNamedPipe(pipe_.get(), &operation)) {
      const DWORD error = ::GetLastError();
      DWORD ignored = 0;
      if (error == ERROR_IO_PENDING) {
        if (!::GetOverlappedResult(pipe_.get(), &operation, &ignored, TRUE)) return nullptr;
      } else if (error != ERROR_PIPE_CONNECTED) {
        return nullptr;
      }
    }
    return std::make_unique<PipeConnection>(pipe_.get(), event_.get());
  }

 private:
  // Declared before pipe_, so the pipe handle is destroyed first and the event after it.
  platform::NativeHandle event_;
  platform::NativeHandle pipe_;
};

}  // namespace

std::unique_ptr<ImpostorListener::Endpoint> ImpostorListener::listen_at(
    const std::filesystem::path& path) {
  return std::make_unique<PipeEndpoint>(path);
}

}  // namespace velmor::client
