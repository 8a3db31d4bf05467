// Children on Windows: started through the platform's start_process, so that a child gets its
// three standard handles and no other handle of the test (a pipe end of another child among
// them would keep that child's input from ever ending). Its input and output are anonymous
// pipes; each output pipe is read on a thread of its own, since an anonymous pipe cannot be
// waited for. The options' variables go into an environment block made from this process's.

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "velmor/platform/command_line.hpp"
#include "velmor/platform/process_start.hpp"
#include "velmor/platform/reading_thread.hpp"
#include "velmor/testing/child_process.hpp"

namespace velmor::testing {
namespace {

using Clock = std::chrono::steady_clock;
using platform::NativeHandle;

std::wstring wide(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end())).native();
}

struct NoCaseLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};

// This process's environment with `env` in place, sorted by name without regard to case, as
// CreateProcessW expects a block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
  std::map<std::wstring, std::wstring, NoCaseLess> entries;
  wchar_t* all = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = all; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text(entry);
    // Names such as "=C:" (the current folder of a drive) begin with their "=".
    const std::size_t equals = text.find(L'=', 1);
    if (equals == std::wstring::npos) continue;
    entries[text.substr(0, equals)] = text.substr(equals + 1);
  }
  ::FreeEnvironmentStringsW(all);
  for (const auto& [name, value] : env) entries[wide(name)] = wide(value);
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

struct Pipe {
  NativeHandle read;
  NativeHandle write;
};

Pipe make_pipe(DWORD buffer = 0) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, buffer)) throw std::runtime_error("pipe failed");
  return {NativeHandle(read), NativeHandle(write)};
}

NativeHandle null_device() {
  return NativeHandle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
}

platform::StartedProcess start(const std::string& program, const std::vector<std::string>& args,
                               const ChildOptions& options, const platform::StandardHandles& io,
                               DWORD flags = 0) {
  std::wstring line = platform::command_line_word(wide(program));
  for (const std::string& a : args) {
    line += L' ';
    line += platform::command_line_word(wide(a));
  }
  const std::wstring block = environment_block(options.env);
  auto started = platform::start_process(wide(program), std::move(line), io, flags, &block);
  if (!started) throw std::runtime_error("start " + program + ": " + started.error().message());
  return std::move(*started);
}

// Reads a pipe to its end on a thread of its own.
class PipeReader {
 public:
  explicit PipeReader(NativeHandle pipe) : pipe_(std::move(pipe)) {
    thread_ = std::thread([this] { read_all(); });
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { stop(); }

  // Waits until `done(text)` holds for what has arrived, the pipe has ended or `deadline` has
  // passed; runs `take` on the text meanwhile held.
  template <class Done, class Take>
  auto with_text(Clock::time_point deadline, Done done, Take take) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return ended_ || done(text_); });
    return take(text_, ended_);
  }

  // Waits until the pipe has ended (within `limit`), then stops reading.
  std::string finish(std::chrono::milliseconds limit) {
    std::string all = with_text(
        Clock::now() + limit, [](const std::string&) { return false; },
        [](std::string& text, bool) { return std::move(text); });
    stop();
    return all;
  }

 private:
  void read_all() {
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(pipe_.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
      std::lock_guard held(mutex_);
      text_.append(chunk, got);
      cv_.notify_all();
    }
    std::lock_guard held(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  // A grandchild may hold the pipe's other end: its read is cancelled until the thread ends.
  void stop() { platform::cancel_reads_and_join(thread_); }

  NativeHandle pipe_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

bool write_all(HANDLE pipe, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD wrote = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    if (!::WriteFile(pipe, text.data() + done, ask, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

DWORD wait_ms(std::chrono::milliseconds timeout) {
  return static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
}

int exit_code_of(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

}  // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options) {
  Pipe in = make_pipe(static_cast<DWORD>(std::max<std::size_t>(options.stdin_text.size(), 4096)));
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  auto child = start(program, args, options, {in.read.get(), out.write.get(), err.write.get()});
  in.read.reset();
  out.write.reset();
  err.write.reset();
  PipeReader out_reader(std::move(out.read));
  PipeReader err_reader(std::move(err.read));
  // A child that exits before reading its input fails the write; nothing more to do then.
  std::thread writer([&in, &options] {
    (void)write_all(in.write.get(), options.stdin_text);
    in.write.reset();
  });

  ChildResult result;
  if (::WaitForSingleObject(child.process.get(), wait_ms(options.timeout)) == WAIT_TIMEOUT) {
    result.timed_out = true;
    ::TerminateProcess(child.process.get(), 1);
    ::WaitForSingleObject(child.process.get(), INFINITE);
  }
  writer.join();
  result.out = out_reader.finish(std::chrono::seconds(10));
  result.err = err_reader.finish(std::chrono::seconds(10));
  result.exit_code = result.timed_out ? -1 : exit_code_of(child.process.get());
  return result;
}

std::pair<std::string, std::string> no_session_bus_env() {
  return {"VELMOR_TEST_CREDENTIAL_STORE", "none"};
}

bool can_start_as_another_user() {
  return false;
}

struct RunningChild::Process {
  platform::StartedProcess started;
  bool killed = false;
  bool reaped = false;
};

RunningChild::RunningChild(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options)
    : process_(std::make_unique<Process>()) {
  // The input text is small enough for the pipe's buffer.
  Pipe in = make_pipe(static_cast<DWORD>(std::max<std::size_t>(options.stdin_text.size(), 4096)));
  const NativeHandle null = null_device();
  process_->started = start(program, args, options, {in.read.get(), null.get(), null.get()});
  in.read.reset();
  (void)write_all(in.write.get(), options.stdin_text);
}

RunningChild::~RunningChild() {
  if (!process_->reaped) kill_now();
}

pid_t RunningChild::pid() const {
  return static_cast<pid_t>(process_->started.id);
}

void RunningChild::kill_now() {
  if (process_->reaped) return;
  process_->killed = ::TerminateProcess(process_->started.process.get(), 1) != FALSE;
  wait();
}

int RunningChild::wait() {
  ::WaitForSingleObject(process_->started.process.get(), INFINITE);
  process_->reaped = true;
  return process_->killed ? -1 : exit_code_of(process_->started.process.get());
}

struct LineChild::Process {
  platform::StartedProcess started;
  NativeHandle in;
  std::unique_ptr<PipeReader> out;
  bool killed = false;
  bool reaped = false;
};

LineChild::LineChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options)
    : process_(std::make_unique<Process>()) {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  // A console of its own without a window and a process group of its own, for the console's
  // control events (under Wine a console with a window would take seconds to make without a
  // display).
  process_->started = start(program, args, options,
                            {in.read.get(), out.write.get(), ::GetStdHandle(STD_ERROR_HANDLE)},
                            CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW);
  in.read.reset();
  out.write.reset();
  process_->in = std::move(in.write);
  process_->out = std::make_unique<PipeReader>(std::move(out.read));
}

LineChild::~LineChild() {
  close_stdin();
  kill_now();
}

bool LineChild::write_line(const std::string& line) {
  return process_->in.valid() && write_all(process_->in.get(), line + "\n");
}

std::optional<std::string> LineChild::read_line(std::chrono::milliseconds timeout) {
  return process_->out->with_text(
      Clock::now() + timeout,
      [](const std::string& text) { return text.find('\n') != std::string::npos; },
      [](std::string& text, bool) -> std::optional<std::string> {
        const auto newline = text.find('\n');
        if (newline == std::string::npos) return std::nullopt;
        std::string line = text.substr(0, newline);
        text.erase(0, newline + 1);
        return line;
      });
}

void LineChild::close_stdin() {
  process_->in.reset();
}

int LineChild::wait() {
  if (!process_->reaped) ::WaitForSingleObject(process_->started.process.get(), INFINITE);
  process_->reaped = true;
  return process_->killed ? -1 : exit_code_of(process_->started.process.get());
}

pid_t LineChild::pid() const {
  return static_cast<pid_t>(process_->started.id);
}

void LineChild::send_signal(int signal_number) {
  if (process_->reaped) return;
  if (signal_number == SIGINT || signal_number == SIGTERM) {
    // The event is sent from the child's console: the test leaves its own (its standard handles
    // stay as they are), attaches to the child's, ignoring Ctrl+C there itself, and leaves again.
    // Wine delivers Ctrl+C alone, and to the process group asked for; Windows delivers Ctrl+Break
    // to a group.
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    ::FreeConsole();
    if (::AttachConsole(process_->started.id)) {
      ::SetConsoleCtrlHandler(nullptr, TRUE);
      if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process_->started.id)) {
        ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, process_->started.id);
      }
      ::FreeConsole();
    }
    ::SetStdHandle(STD_INPUT_HANDLE, in);
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    ::SetStdHandle(STD_ERROR_HANDLE, err);
    return;
  }
  process_->killed = ::TerminateProcess(process_->started.process.get(), 1) != FALSE;
}

void LineChild::kill_now() {
  if (process_->reaped) return;
  process_->killed = ::TerminateProcess(process_->started.process.get(), 1) != FALSE;
  wait();
}

bool LineChild::ended() {
  if (process_->reaped) return true;
  if (::WaitForSingleObject(process_->started.process.get(), 0) == WAIT_OBJECT_0) {
    process_->reaped = true;
  }
  return process_->reaped;
}

}  // namespace velmor::testing
