// The process table on Windows: a started adapter (a copy of this program named like the
// adapter) is listed as this user's with its executable's name and is ended; a program whose name
// merely holds the adapter's is spared, and so is the caller.
// Named AdapterProcess*, like the Linux tests that end adapters, so that it can hold the same
// lock against tests that run an adapter.

#include <windows.h>
// After <windows.h>:
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "own_child.hpp"
#include "velmor/platform/process_table.hpp"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

// The child's part: waits until it is ended.
TEST(AdapterProcessTableChild, WaitsToBeEnded) {
  if (!testing::child_argument()) GTEST_SKIP() << "run by AdapterProcessTable.*";
  ::WaitForSingleObject(::GetCurrentProcess(), INFINITE);
}

// A copy of this program under `name` in a folder of this test alone.
fs::path copy_named(const std::wstring& name) {
  const fs::path dir = fs::temp_directory_path() /
                       ("velmor-process-table-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path copy = dir / name;
  fs::copy_file(testing::own_program(), copy, fs::copy_options::overwrite_existing);
  return copy;
}

TEST(AdapterProcessTable, FindsAStartedAdapterAndEndsItButSparesOtherNames) {
  const fs::path adapter_exe = copy_named(L"velmor-client.exe");
  const fs::path other_exe = copy_named(L"velmor-client-helper.exe");
  testing::OwnChild adapter("AdapterProcessTableChild.WaitsToBeEnded", "1", adapter_exe.wstring());
  testing::OwnChild other("AdapterProcessTableChild.WaitsToBeEnded", "1", other_exe.wstring());
  ASSERT_TRUE(adapter.started());
  ASSERT_TRUE(other.started());

  const auto processes = running_processes();
  const auto found = std::find_if(processes.begin(), processes.end(), [&](const RunningProcess& p) {
    return p.pid == static_cast<pid_t>(adapter.process_id());
  });
  ASSERT_NE(found, processes.end());
  EXPECT_TRUE(found->of_this_user);
  EXPECT_EQ(found->executable_name, "velmor-client.exe");
  const auto self = std::find_if(processes.begin(), processes.end(), [](const RunningProcess& p) {
    return p.pid == static_cast<pid_t>(::GetCurrentProcessId());
  });
  ASSERT_NE(self, processes.end());
  EXPECT_TRUE(self->of_this_user);

  terminate_running_adapters();
  // Ended means gone by the time the call returns.
  EXPECT_EQ(adapter.wait(0), 1u);
  EXPECT_EQ(other.wait(0), static_cast<DWORD>(STILL_ACTIVE));
}

}  // namespace
}  // namespace velmor::platform
