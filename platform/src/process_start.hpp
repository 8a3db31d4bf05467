#pragma once
// Starting a program on Windows, as the platform layer's Windows files do it: one command line
// built by the rules that CommandLineToArgvW and the C run time read back, and CreateProcessW
// with no shell and no handle inherited but the standard ones. Only `_win.cpp` files include
// this header.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmor::platform::win32 {

// One word of a command line in quotes, as CommandLineToArgvW and the C run time read it back:
// a quote escaped by a backslash, and the backslashes before a quote (or before the closing
// quote) doubled.
std::wstring quoted_argument(std::wstring_view argument);
// Appends `argument` to `line` so that it reads back as one word, unchanged: as it is, or quoted
// when empty or holding white space or a quote.
void append_argument(std::wstring& line, const std::wstring& argument);

// The command line of `arguments` (argv, the program's own word first).
std::wstring command_line(const std::vector<std::wstring>& arguments);

// CreateProcessW of `program` (a full path) with `line`, `flags` added to the creation flags.
// The child gets this process's standard input, output and error where they are inheritable
// handles, and no other handle of ours (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), whatever else is
// marked inheritable. False with the system's last error set when it could not be started.
bool create_process(const std::wstring& program, std::wstring line, DWORD flags,
                    PROCESS_INFORMATION& started);

}  // namespace velmor::platform::win32
