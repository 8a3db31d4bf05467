// Under Wine the C run time buffers a test program's standard output in full when it is a pipe,
// as it is under CTest: a program killed or ended abnormally then loses everything it printed,
// the name of the case it was in included. Every Windows test program writes it unbuffered.

#include <cstdio>

namespace {

const bool kUnbuffered = [] {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return true;
}();

}  // namespace
