// Replaces malloc and its relatives with the C library's own entry points plus, while a scan is
// armed, a search of every block being freed. Nothing here allocates while the scan runs: the
// markers and the hits live in fixed static storage.

#include "velmor/testing/freed_block_scanner.hpp"

#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

extern "C" {
// The replacements below call these directly; calling malloc or free by name would come straight
// back into this file.
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

constexpr std::size_t kMaxMarkers = 16;
constexpr std::size_t kMaxMarkerLength = 64;
constexpr std::size_t kMaxHits = 32;
constexpr int kMaxFrames = 24;

struct Marker {
  std::array<char, kMaxMarkerLength> text{};
  std::size_t length = 0;
};

// One marker found in one freed block. The marker is an index into g_markers, so the table must
// stay unchanged until finish() has turned the hits into text.
struct Hit {
  std::size_t marker = 0;
  std::size_t block_size = 0;
  std::array<void*, kMaxFrames> frames{};
  int frame_count = 0;
};

std::array<Marker, kMaxMarkers> g_markers;
std::size_t g_marker_count = 0;
std::array<Hit, kMaxHits> g_hits;
std::atomic<std::size_t> g_hit_count{0};
std::atomic<bool> g_armed{false};
// Per thread, so a scan in one thread does not hide frees made by another.
thread_local bool t_in_scan = false;

// Runs before the block is released, while its bytes are still readable. A block holding two
// different markers gives two hits; one marker repeated within a block gives one.
void scan_block(void* p) {
  if (p == nullptr || t_in_scan || !g_armed.load(std::memory_order_acquire)) return;
  if (velmor::testing::t_freed_block_scan_exempt) return;
  t_in_scan = true;  // backtrace() may free on its first use in a thread
  // The usable size may exceed what was requested, so the slack at the block's end is searched
  // too.
  const std::size_t size = malloc_usable_size(p);
  for (std::size_t m = 0; m < g_marker_count; ++m) {
    if (memmem(p, size, g_markers[m].text.data(), g_markers[m].length) == nullptr) continue;
    // The atomic increment gives concurrent frees separate slots. It goes on counting past
    // kMaxHits, and those later hits are dropped.
    const std::size_t slot = g_hit_count.fetch_add(1);
    if (slot < kMaxHits) {
      Hit& hit = g_hits[slot];
      hit.marker = m;
      hit.block_size = size;
      hit.frame_count = backtrace(hit.frames.data(), kMaxFrames);
    }
  }
  t_in_scan = false;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  return __libc_malloc(size);
}

void free(void* p) {
  scan_block(p);
  __libc_free(p);
}

void* calloc(std::size_t count, std::size_t size) {
  return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) {
  // Growing a null pointer or shrinking to zero is left to the C library, as is every call while
  // no scan is armed.
  if (p == nullptr || size == 0 || !g_armed.load(std::memory_order_acquire)) {
    return __libc_realloc(p, size);
  }
  // While scanning, the old block goes through free() so that it is searched too.
  void* moved = __libc_malloc(size);
  // The old block stays valid and unsearched, as realloc promises on failure.
  if (moved == nullptr) return nullptr;
  const std::size_t old_size = malloc_usable_size(p);
  // Copies the smaller of the two sizes: from a usable 104 bytes down to 40, 40 are copied.
  std::memcpy(moved, p, old_size < size ? old_size : size);
  free(p);
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) {
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  // The second test rejects what is not a power of two: 24 is a multiple of 8, but 24 & 23 is 16,
  // so it gives EINVAL.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) {
  return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(std::size_t size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 / 4096 = 2 pages, or 8192
  // bytes.
  return __libc_memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"

namespace velmor::testing {

FreedBlockScan::FreedBlockScan(const std::vector<std::string>& markers) {
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder now rather than inside a free()
  g_marker_count = 0;
  for (const auto& m : markers) {
    // Markers under 8 or over 64 bytes are skipped without notice, as are those after the
    // sixteenth kept.
    if (g_marker_count == kMaxMarkers || m.size() < 8 || m.size() > kMaxMarkerLength) continue;
    Marker& slot = g_markers[g_marker_count++];
    std::memcpy(slot.text.data(), m.data(), m.size());
    slot.length = m.size();
  }
  g_hit_count.store(0);
  // Armed last: the release store pairs with the acquire load in scan_block, so a thread that sees
  // the flag also sees the markers and the zeroed count.
  g_armed.store(true, std::memory_order_release);
}

FreedBlockScan::~FreedBlockScan() {
  if (!finished_) finish();
}

std::vector<FreedMarker> FreedBlockScan::finish() {
  // Disarmed first, because the report built below holds the marker text itself and its own frees
  // would otherwise count as hits.
  g_armed.store(false, std::memory_order_release);
  finished_ = true;
  std::vector<FreedMarker> out;
  // The count may have run past the table: after 40 matches, 32 are reported.
  const std::size_t n = std::min(g_hit_count.load(), kMaxHits);
  for (std::size_t i = 0; i < n; ++i) {
    const Hit& hit = g_hits[i];
    FreedMarker found;
    found.marker.assign(g_markers[hit.marker].text.data(), g_markers[hit.marker].length);
    found.block_size = hit.block_size;
    char** names = backtrace_symbols(hit.frames.data(), hit.frame_count);
    for (int f = 0; names != nullptr && f < hit.frame_count; ++f) {
      found.stack += names[f];
      found.stack += '\n';
    }
    // backtrace_symbols returns a single allocation holding the strings as well, so one free
    // releases everything. If it returned null, the hit is still reported, with an empty stack.
    free(names);
    out.push_back(std::move(found));
  }
  return out;
}

}  // namespace velmor::testing
