#pragma once
// The tests that need a second process start this test program again, running only the case
// `StoreChild.Run`, which does what the variable VELMOR_STORE_CHILD says. Parent and child meet
// through named events (the child sets one when it has reached a state), so nobody sleeps.

#include <windows.h>

#include <string>

namespace velmor::platform::testing {

// The child's task text, empty in an ordinary run.
std::wstring child_task();

class ChildProcess {
 public:
  // Starts this program as a child with `task`.
  explicit ChildProcess(const std::wstring& task);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  HANDLE handle() const { return process_; }
  // Waits until the named event is set, or the child has ended first (false then).
  bool wait_for(const std::wstring& event_name);
  // Waits for the child's end and gives its exit code.
  DWORD wait_exit();
  // Ends the child at once, as a crash or a kill would, and waits for it.
  void kill();

 private:
  HANDLE process_ = nullptr;
};

// A manual-reset event of this name, made if absent.
HANDLE named_event(const std::wstring& name);
// A name unique to this test process and `what`.
std::wstring unique_name(const std::wstring& what);

}  // namespace velmor::platform::testing
