// One instance per user and session on Windows. The claim is a named mutex in the session's own
// namespace (`Local\`), named after the app id and the user's SID: the system removes it when
// the last handle closes, so a primary that crashed leaves nothing a later start must clean up.
// The primary then listens on a named pipe of the same names (pipes have no per-session
// namespace, hence the SID and the session's id in its name): message-typed, overlapped, remote
// clients refused, its descriptor granting the user alone, and every client's process checked to
// run as the user before a byte is read. The later start checks the same of the pipe's server
// before it sends its request.
//
// Between the mutex and the pipe's first instance there is a moment in which a later start finds
// the claim taken and nothing listening; it keeps trying within its time-out.

#include <windows.h>

#include <algorithm>
#include <array>
#include <thread>

#include "known_folder.hpp"
#include "launch_request_wire.hpp"
#include "velmor/platform/single_instance.hpp"
#include "win32_text.hpp"

namespace velmor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// At most this many starts are read at once; more wait for a free instance of the pipe.
constexpr std::size_t kMaxOpenLaunches = 8;
constexpr DWORD kPipeBuffer = 4096;

DWORD remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

ClientError system_error(const std::string& what, DWORD code = ::GetLastError()) {
  return ClientError::io(what, win32::error_code(code));
}

struct Names {
  std::wstring mutex;
  std::wstring pipe;
};

Result<Names> instance_names(const std::string& app_id) {
  const auto app = win32::widen(app_id);
  const auto sid = win32::current_user_sid_text();
  if (!app || !sid) return err(system_error("name the single instance"));
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  Names names;
  names.mutex = L"Local\\" + *app + L".instance." + *sid;
  names.pipe = L"\\\\.\\pipe\\" + *app + L".instance." + *sid + L"." + std::to_wstring(session);
  return names;
}

// Waits for an overlapped operation on `handle` until the deadline; cancels it when the time is
// up. The bytes it moved, or none.
std::optional<DWORD> finish_io(HANDLE handle, OVERLAPPED& io, BOOL started,
                               Clock::time_point deadline) {
  DWORD moved = 0;
  if (started) return ::GetOverlappedResult(handle, &io, &moved, FALSE) ? moved : 0;
  const DWORD code = ::GetLastError();
  if (code != ERROR_IO_PENDING && code != ERROR_MORE_DATA) return std::nullopt;
  if (code == ERROR_IO_PENDING &&
      ::WaitForSingleObject(io.hEvent, remaining_ms(deadline)) != WAIT_OBJECT_0) {
    ::CancelIoEx(handle, &io);
    ::GetOverlappedResult(handle, &io, &moved, TRUE);
    return std::nullopt;
  }
  if (!::GetOverlappedResult(handle, &io, &moved, FALSE) && ::GetLastError() != ERROR_MORE_DATA) {
    return std::nullopt;
  }
  return moved;
}

bool write_within(HANDLE handle, std::string_view bytes, Clock::time_point deadline) {
  win32::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED io{};
  io.hEvent = event.get();
  const BOOL started =
      ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &io);
  const auto moved = finish_io(handle, io, started, deadline);
  return moved && *moved == bytes.size();
}

// Opens the primary's pipe, retrying while it is not listening yet or every instance is busy.
Result<win32::Handle> connect_to_primary(const std::wstring& pipe, Clock::time_point deadline) {
  DWORD last = ERROR_FILE_NOT_FOUND;
  do {
    win32::Handle client(::CreateFileW(
        pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (client.valid()) return client;
    last = ::GetLastError();
    if (last == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(pipe.c_str(), std::max<DWORD>(remaining_ms(deadline), 1));
    } else if (last == ERROR_FILE_NOT_FOUND) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    } else {
      break;
    }
  } while (Clock::now() < deadline);
  return err(system_error("reach the running instance", last));
}

Status<> hand_over(const std::wstring& pipe, const LaunchRequest& self,
                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto connected = connect_to_primary(pipe, deadline);
  if (!connected) return err(std::move(connected).error());
  const HANDLE handle = connected->get();
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(handle, &server) ||
      !win32::process_runs_as_current_user(server)) {
    return err(ClientError("the single-instance pipe belongs to another user"));
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
  if (!write_within(handle, launch_wire::encode(self), deadline)) {
    return err(system_error("send the launch to the running instance"));
  }
  win32::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED io{};
  io.hEvent = event.get();
  char ack = 0;
  const BOOL started = ::ReadFile(handle, &ack, 1, nullptr, &io);
  const auto moved = finish_io(handle, io, started, deadline);
  if (!moved || *moved != 1 || ack != launch_wire::kAck) {
    return err(ClientError("the running instance did not take the launch"));
  }
  return {};
}

}  // namespace

// ---- the primary's end ------------------------------------------------------------------------

class PrimaryInstance::Endpoint {
 public:
  Endpoint(win32::Handle mutex, std::wstring pipe)
      : mutex(std::move(mutex)), pipe(std::move(pipe)) {}

  win32::Handle mutex;  // the claim itself, held for the endpoint's life
  std::wstring pipe;
};

// The pipe's instances, each a small machine: waiting for a client, reading its request, then
// (after the answer) waiting for the client to close before it takes the next.
class PrimaryInstance::Receiver {
 public:
  Receiver(std::wstring pipe, std::chrono::milliseconds peer_timeout,
           std::function<void(LaunchRequest)> on_launch, win32::LocalPtr<void> descriptor)
      : pipe_(std::move(pipe)),
        peer_timeout_(peer_timeout),
        on_launch_(std::move(on_launch)),
        descriptor_(std::move(descriptor)),
        stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        thread_([this] { run(); }) {}

  ~Receiver() {
    ::SetEvent(stop_.get());
    thread_.join();
  }

  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

 private:
  enum class Phase { connecting, reading, closing };
  struct Slot {
    win32::Handle pipe;
    win32::Handle event;
    OVERLAPPED io{};
    Phase phase = Phase::connecting;
    Clock::time_point deadline = Clock::time_point::max();
    std::string bytes;
    std::array<char, kPipeBuffer> buffer{};
  };

  bool create_instance(Slot& slot, bool first) {
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof security;
    security.lpSecurityDescriptor = descriptor_.get();
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    slot.pipe = win32::Handle(::CreateNamedPipeW(
        pipe_.c_str(), open_mode,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        static_cast<DWORD>(kMaxOpenLaunches), kPipeBuffer, kPipeBuffer, 0, &security));
    slot.event = win32::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return slot.pipe.valid() && slot.event.valid() && listen(slot);
  }

  // Starts waiting for the next client on the slot's instance.
  bool listen(Slot& slot) {
    slot.phase = Phase::connecting;
    slot.deadline = Clock::time_point::max();
    slot.bytes.clear();
    slot.io = OVERLAPPED{};
    slot.io.hEvent = slot.event.get();
    ::ResetEvent(slot.event.get());
    if (::ConnectNamedPipe(slot.pipe.get(), &slot.io)) return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_PIPE_CONNECTED) {
      ::SetEvent(slot.event.get());
      return true;
    }
    if (code == ERROR_NO_DATA) {  // a client that came and went before we looked
      ::DisconnectNamedPipe(slot.pipe.get());
      return listen(slot);
    }
    return code == ERROR_IO_PENDING;
  }

  void reset(Slot& slot) {
    ::CancelIoEx(slot.pipe.get(), &slot.io);
    DWORD ignored = 0;
    ::GetOverlappedResult(slot.pipe.get(), &slot.io, &ignored, TRUE);
    ::DisconnectNamedPipe(slot.pipe.get());
    listen(slot);
  }

  // Starts the next read of the slot's client (its request, or its end).
  void read_next(Slot& slot) {
    slot.io = OVERLAPPED{};
    slot.io.hEvent = slot.event.get();
    ::ResetEvent(slot.event.get());
    if (!::ReadFile(slot.pipe.get(), slot.buffer.data(), kPipeBuffer, nullptr, &slot.io)) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_IO_PENDING && code != ERROR_MORE_DATA) ::SetEvent(slot.event.get());
    }
  }

  void advance(Slot& slot) {
    DWORD moved = 0;
    const BOOL done = ::GetOverlappedResult(slot.pipe.get(), &slot.io, &moved, FALSE);
    const DWORD code = done ? ERROR_SUCCESS : ::GetLastError();
    switch (slot.phase) {
      case Phase::connecting: {
        ULONG client = 0;
        if ((!done && code != ERROR_PIPE_CONNECTED) ||
            !::GetNamedPipeClientProcessId(slot.pipe.get(), &client) ||
            !win32::process_runs_as_current_user(client)) {
          return reset(slot);
        }
        slot.phase = Phase::reading;
        slot.deadline = Clock::now() + peer_timeout_;
        return read_next(slot);
      }
      case Phase::reading: {
        if (!done && code != ERROR_MORE_DATA) return reset(slot);
        slot.bytes.append(slot.buffer.data(), moved);
        if (slot.bytes.size() > launch_wire::kMaxRequestBytes) return reset(slot);
        if (code == ERROR_MORE_DATA) return read_next(slot);
        auto request = launch_wire::decode(slot.bytes);
        if (!request) return reset(slot);
        on_launch_(std::move(*request));
        if (!write_within(slot.pipe.get(), std::string_view(&launch_wire::kAck, 1),
                          Clock::now() + peer_timeout_)) {
          return reset(slot);
        }
        // Disconnecting now would throw away the answer unread: the client's close ends it.
        slot.phase = Phase::closing;
        return read_next(slot);
      }
      case Phase::closing:
        return reset(slot);
    }
  }

  void run() {
    std::vector<Slot> slots(kMaxOpenLaunches);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!create_instance(slots[i], i == 0)) {
        slots.resize(i);
        break;
      }
    }
    std::vector<HANDLE> waited;
    for (;;) {
      waited.assign({stop_.get()});
      Clock::time_point next = Clock::time_point::max();
      for (const auto& slot : slots) {
        waited.push_back(slot.event.get());
        next = std::min(next, slot.deadline);
      }
      const DWORD wait = next == Clock::time_point::max() ? INFINITE : remaining_ms(next);
      const DWORD got =
          ::WaitForMultipleObjects(static_cast<DWORD>(waited.size()), waited.data(), FALSE, wait);
      if (got == WAIT_OBJECT_0 || got == WAIT_FAILED) break;
      if (got > WAIT_OBJECT_0 && got < WAIT_OBJECT_0 + waited.size()) {
        advance(slots[got - WAIT_OBJECT_0 - 1]);
      }
      // A client that ran out of time is dropped unanswered.
      const auto now = Clock::now();
      for (auto& slot : slots) {
        if (slot.phase != Phase::connecting && now >= slot.deadline) reset(slot);
      }
    }
    for (auto& slot : slots) {
      ::CancelIoEx(slot.pipe.get(), &slot.io);
      DWORD ignored = 0;
      ::GetOverlappedResult(slot.pipe.get(), &slot.io, &ignored, TRUE);
    }
  }

  const std::wstring pipe_;
  const std::chrono::milliseconds peer_timeout_;
  const std::function<void(LaunchRequest)> on_launch_;
  win32::LocalPtr<void> descriptor_;
  win32::Handle stop_;
  std::thread thread_;  // last: it starts once everything above is in place
};

PrimaryInstance::PrimaryInstance(std::unique_ptr<Endpoint> endpoint,
                                 std::chrono::milliseconds peer_timeout)
    : endpoint_(std::move(endpoint)), peer_timeout_(peer_timeout) {}

PrimaryInstance::PrimaryInstance(PrimaryInstance&& other) noexcept = default;

PrimaryInstance::~PrimaryInstance() = default;

Status<> PrimaryInstance::receive_launches(std::function<void(LaunchRequest)> on_launch) {
  if (receiver_) return err(ClientError("the single instance already takes launches"));
  auto descriptor = win32::owner_only_descriptor(false);
  if (!descriptor) return err(system_error("describe the single-instance pipe"));
  receiver_ = std::make_unique<Receiver>(endpoint_->pipe, peer_timeout_, std::move(on_launch),
                                         std::move(descriptor));
  return {};
}

Result<std::filesystem::path> single_instance_dir(const std::string& app_id) {
  const auto local = win32::known_folder(FOLDERID_LocalAppData);
  const auto app = win32::widen(app_id);
  if (!local || !app) return err(ClientError("the local application-data folder is unknown"));
  const std::filesystem::path dir = *local / *app;
  auto descriptor = win32::owner_only_descriptor(true);
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor.get();
  if (!::CreateDirectoryW(dir.c_str(), descriptor ? &security : nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return err(system_error("create the single-instance folder " + win32::path_text(dir)));
  }
  return dir;
}

Result<InstanceClaim> claim_single_instance(const SingleInstanceOptions& options,
                                            const LaunchRequest& self) {
  auto names = instance_names(options.app_id);
  if (!names) return err(std::move(names).error());
  win32::Handle mutex(::CreateMutexW(nullptr, FALSE, names->mutex.c_str()));
  const DWORD created = ::GetLastError();
  if (!mutex.valid()) return err(system_error("claim the single instance", created));
  if (created != ERROR_ALREADY_EXISTS) {
    return InstanceClaim(PrimaryInstance(
        std::make_unique<PrimaryInstance::Endpoint>(std::move(mutex), std::move(names->pipe)),
        options.peer_timeout));
  }
  mutex.reset();
  auto handed = hand_over(names->pipe, self, options.peer_timeout);
  if (!handed) return InstanceClaim(PrimaryDidNotAnswer{handed.error().message()});
  return InstanceClaim(HandedToPrimary{});
}

}  // namespace velmor::platform
