#pragma once
// The steps of the folder exchange on Windows, and a hook that a test sets to stop a process at
// one of them (to kill it there and see what the next start makes of it). Only the Windows file
// of release_tree.hpp and its tests include this header.

namespace velmor::platform::exchange_hooks {

enum class Step {
  journal_written,    // nothing moved yet
  tree_moved_aside,   // the install path is empty: between the two renames
  incoming_in_place,  // the new tree is at the install path; the journal is still there
};

// Called after each step while set; null (the default) calls nothing.
using Hook = void (*)(Step);
void set_for_tests(Hook hook);

}  // namespace velmor::platform::exchange_hooks
