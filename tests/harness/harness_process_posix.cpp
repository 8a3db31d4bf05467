/*
 * Sets process state through the POSIX environment, with HOME as the profile directory, and reads
 * the arguments back from Linux's /proc, where a NUL ends each one.
 */
#include <stdlib.h>

#include <fstream>

#include "harness_command.hpp"

namespace velmor::harness {

void set_environment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void use_profile_dir(const std::string& dir) {
  set_environment("HOME", dir);
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string word;
  while (std::getline(in, word, '\0')) out.push_back(word);
  return out;
}

void keep_standard_streams_unchanged() {}

}  // namespace velmor::harness
