#pragma once
// A malloc/free interposer for one test binary: while armed, every block the process frees is
// searched for marker texts (secrets planted by the test), and each hit is kept with the stack
// that freed it. Linked into the scanning test binary only (it replaces the C library's malloc).

#include <string>
#include <string_view>
#include <vector>

namespace velmor::testing {

struct FreedMarker {
  std::string marker;
  std::size_t block_size;
  std::string stack;  // symbolised frames of the free, one a line
};

class FreedBlockScan {
 public:
  // Starts searching freed blocks for `markers` (at most 16, each 8 to 64 bytes long).
  explicit FreedBlockScan(const std::vector<std::string>& markers);
  ~FreedBlockScan();
  FreedBlockScan(const FreedBlockScan&) = delete;
  FreedBlockScan& operator=(const FreedBlockScan&) = delete;

  // Stops searching and returns the hits so far (at most 32 are kept). Only one scan at a time.
  std::vector<FreedMarker> finish();

 private:
  bool finished_ = false;
};

// Frees on a thread marked here are not searched while the mark is set: the service stand-in's
// threads, whose copies of the secrets are the service's side and none of the client's. The flag
// lives in the test support library so that the stand-in can set it in every test binary.
extern constinit thread_local bool t_freed_block_scan_exempt;

class ScopedFreedBlockScanExemption {
 public:
  ScopedFreedBlockScanExemption() : previous_(t_freed_block_scan_exempt) {
    t_freed_block_scan_exempt = true;
  }
  ~ScopedFreedBlockScanExemption() { t_freed_block_scan_exempt = previous_; }
  ScopedFreedBlockScanExemption(const ScopedFreedBlockScanExemption&) = delete;
  ScopedFreedBlockScanExemption& operator=(const ScopedFreedBlockScanExemption&) = delete;

 private:
  bool previous_;
};

}  // namespace velmor::testing
