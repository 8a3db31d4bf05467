// What a child process started by a test does (see child_process.hpp). Tasks are words joined
// by `|`: the task's name, then its arguments.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "velmor/platform/file_lock.hpp"

namespace velmor::platform::testing {

// Defined by the exchange test: runs an exchange that stops at the step the task names.
int run_exchange_child(const std::vector<std::wstring>& words);

namespace {

std::vector<std::wstring> split(const std::wstring& task) {
  std::vector<std::wstring> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = task.find(L'|', start);
    words.push_back(task.substr(start, bar - start));
    if (bar == std::wstring::npos) return words;
    start = bar + 1;
  }
}

// lock|<held event>|<release event>|<path>: takes the lock, says so, holds it until told.
int hold_lock(const std::vector<std::wstring>& words) {
  if (words.size() != 4) return 2;
  auto file = LockFile::open(std::filesystem::path(words[3]));
  if (!file) return 3;
  auto locked = file->try_lock_exclusive();
  if (!locked || !*locked) return 4;
  HANDLE held = named_event(words[1]);
  HANDLE release = named_event(words[2]);
  ::SetEvent(held);
  ::WaitForSingleObject(release, INFINITE);
  return 0;
}

}  // namespace

TEST(StoreChild, Run) {
  const std::wstring task = child_task();
  if (task.empty()) GTEST_SKIP() << "runs only as a test's child process";
  const auto words = split(task);
  int code = 1;
  if (words[0] == L"lock") code = hold_lock(words);
  if (words[0] == L"exchange") code = run_exchange_child(words);
  std::fflush(stdout);
  ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace velmor::platform::testing
