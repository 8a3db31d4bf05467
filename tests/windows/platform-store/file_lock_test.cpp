// The refresh lock (LockFileEx) within one process and across two.

#include "velmor/platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.hpp"
#include "temp_folder.hpp"

namespace velmor::platform {
namespace {

using testing::ChildProcess;

// The lock belongs to the open handle and not to the process, so a second handle in the same
// process is shut out as well.
TEST(FileLock, TwoHandlesOfOneProcessExcludeEachOther) {
  testing::TempFolder dir;
  const auto path = dir.path() / "session-refresh.lock";
  auto first = LockFile::open(path);
  ASSERT_TRUE(first);
  auto second = LockFile::open(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->try_lock_exclusive().value(), true);
  // A lock held elsewhere is an ordinary answer of false; `value()` shows that the call itself did
  // not fail.
  EXPECT_EQ(second->try_lock_exclusive().value(), false);
  first = LockFile::open(path);  // the old handle closes, and with it the lock
  EXPECT_EQ(second->try_lock_exclusive().value(), true);
  // Taking the lock writes nothing into the file.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(FileLock, ASecondProcessSeesTheLockHeldAndGetsItAfterTheRelease) {
  testing::TempFolder dir;
  const auto path = dir.path() / "session-refresh.lock";
  const std::wstring held = testing::unique_name(L"held");
  const std::wstring release = testing::unique_name(L"release");
  // Made before the child starts and kept open to the end, so the event exists whichever side
  // needs it first.
  HANDLE release_event = testing::named_event(release);
  ChildProcess child(L"lock|" + held + L"|" + release + L"|" + path.native());
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_for(held));

  auto mine = LockFile::open(path);
  ASSERT_TRUE(mine);
  // The child has set its event by now, so this attempt really meets a held lock.
  EXPECT_EQ(mine->try_lock_exclusive().value(), false);
  ::SetEvent(release_event);
  // Waiting for the child's end, and not just for the signal, makes sure its lock is gone before
  // the next attempt.
  EXPECT_EQ(child.wait_exit(), 0u);
  EXPECT_EQ(mine->try_lock_exclusive().value(), true);
  ::CloseHandle(release_event);
}

TEST(FileLock, AKilledHolderLeavesTheLockFree) {
  testing::TempFolder dir;
  const auto path = dir.path() / "session-refresh.lock";
  const std::wstring held = testing::unique_name(L"held");
  const std::wstring never = testing::unique_name(L"never");
  // This event is not set anywhere in the test, so the child's death is what frees the lock.
  HANDLE never_event = testing::named_event(never);
  ChildProcess child(L"lock|" + held + L"|" + never + L"|" + path.native());
  ASSERT_TRUE(child.wait_for(held));
  // `kill` returns only after the process has ended, so the attempt below does not race with it.
  child.kill();
  auto mine = LockFile::open(path);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->try_lock_exclusive().value(), true);
  ::CloseHandle(never_event);
}

}  // namespace
}  // namespace velmor::platform
