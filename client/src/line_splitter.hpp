#pragma once
// Cuts read bytes into lines at each line break, keeping at most `max_kept` bytes of a line.

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

namespace velmor::client::detail {

struct LineSplitter {
  std::size_t max_kept;
  std::string line;
  bool truncated = false;

  // Adds `n` bytes to the line being read and hands each completed line to `emit`.
  void take(const char* p, std::size_t n, const std::function<void(std::string, bool)>& emit) {
    const char* end = p + n;
    while (p < end) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const char* stop = newline ? newline : end;
      const std::size_t room = max_kept - line.size();
      const std::size_t length = static_cast<std::size_t>(stop - p);
      if (length > room) {
        line.append(p, room);
        truncated = true;
      } else {
        line.append(p, length);
      }
      if (!newline) return;
      emit(std::move(line), truncated);
      line = std::string();
      truncated = false;
      p = newline + 1;
    }
  }
};

}  // namespace velmor::client::detail
