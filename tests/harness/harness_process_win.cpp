// The C run time's copy of the environment (getenv) and the system's (children, and the
// platform layer's GetEnvironmentVariableW) are both set; the standard streams are binary. The
// arguments are the command line as CommandLineToArgvW splits it, the program's path first.

#include <windows.h>
// After <windows.h>:
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>

#include "harness_command.hpp"

namespace velmor::harness {

void set_environment(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableA(name.c_str(), value.c_str());
  (void)::_putenv_s(name.c_str(), value.c_str());
}

void use_profile_dir(const std::string& dir) {
  set_environment("VELMOR_TEST_PROFILE_DIR", dir);
}

std::vector<std::string> own_arguments() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; words != nullptr && i < count; ++i) {
    const std::u8string text = std::filesystem::path(words[i]).u8string();
    out.emplace_back(text.begin(), text.end());
  }
  ::LocalFree(words);
  return out;
}

void keep_standard_streams_unchanged() {
  for (FILE* stream : {stdin, stdout, stderr}) (void)::_setmode(::_fileno(stream), _O_BINARY);
}

}  // namespace velmor::harness
