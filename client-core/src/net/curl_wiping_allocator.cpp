#include "curl_wiping_allocator.hpp"

#include <sodium.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace velmor {
namespace {

// Each block carries its usable size in a header in front of it, so that the free function knows
// how much to wipe. The header keeps the block aligned for any type.
constexpr std::size_t kHeader = alignof(std::max_align_t) > sizeof(std::size_t)
                                    ? alignof(std::max_align_t)
                                    : sizeof(std::size_t);

void* block_of(void* user) {
  return static_cast<unsigned char*>(user) - kHeader;
}
std::size_t size_of(void* user) {
  std::size_t size = 0;
  std::memcpy(&size, block_of(user), sizeof size);
  return size;
}

void* wiping_malloc(std::size_t size) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  void* block = std::malloc(kHeader + size);
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return static_cast<unsigned char*>(block) + kHeader;
}

void wiping_free(void* user) {
  if (user == nullptr) return;
  sodium_memzero(user, size_of(user));
  std::free(block_of(user));
}

void* wiping_realloc(void* user, std::size_t size) {
  if (user == nullptr) return wiping_malloc(size);
  if (size == 0) {
    wiping_free(user);
    return nullptr;
  }
  // Never the C library's realloc: it would free the old block unwiped.
  void* moved = wiping_malloc(size);
  if (moved == nullptr) return nullptr;
  const std::size_t old_size = size_of(user);
  std::memcpy(moved, user, old_size < size ? old_size : size);
  wiping_free(user);
  return moved;
}

char* wiping_strdup(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(wiping_malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

void* wiping_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* block = wiping_malloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

}  // namespace

CURLcode curl_global_init_wiping(long flags) {
  return curl_global_init_mem(flags, wiping_malloc, wiping_free, wiping_realloc, wiping_strdup,
                              wiping_calloc);
}

}  // namespace velmor
