// What every Windows test program does before its tests, under Wine and CTest.
//
// Its standard output is unbuffered: the C run time buffers a pipe in full, so a program killed
// or ended abnormally would lose everything it printed, the name of the case it was in included.
//
// It marks that it started: scripts/wine-run.sh names a file in VELMOR_TEST_STARTED_FILE, and a
// program that ended without making it never reached its own code (Wine failed to start it).

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void mark_started() {
  const DWORD size = ::GetEnvironmentVariableW(L"VELMOR_TEST_STARTED_FILE", nullptr, 0);
  if (size == 0) return;
  std::wstring path(size, L'\0');
  path.resize(::GetEnvironmentVariableW(L"VELMOR_TEST_STARTED_FILE", path.data(), size));
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
}

const bool kStarted = [] {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  mark_started();
  return true;
}();

}  // namespace
