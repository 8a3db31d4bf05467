#pragma once
// Owning containers for secret bytes and texts: passwords, passphrases, PINs, tokens, keys and
// seeds, and every temporary copy of them. Their whole buffer, unused capacity included, is
// overwritten with zeros before the memory is released: on destruction, on reallocation (the
// allocator wipes every block it frees) and for a short text kept inside the object itself.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/text_bytes.hpp"

namespace velmor {

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretByteVector = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;
using SecretStdString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Overwrites the whole buffer of a plain string with zeros, for a secret that has to pass
// through one (a member of a JSON value, say). The string keeps its size.
inline void wipe_plain_string(std::string& text) noexcept {
  sodium_memzero(text.data(), text.capacity());
}

// Secret bytes. Copies are explicit (`clone`) so that a stray copy is a visible decision.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  [[nodiscard]] SecretBytes clone() const { return SecretBytes(bytes_.data(), bytes_.size()); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::span<const std::uint8_t> span() const { return {bytes_.data(), bytes_.size()}; }
  std::span<std::uint8_t> span() { return {bytes_.data(), bytes_.size()}; }
  void resize(std::size_t n) { bytes_.resize(n, 0); }
  void append(std::span<const std::uint8_t> more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
  }
  void clear() {
    wipe();
    bytes_.clear();
  }
  // Constant-time comparison.
  [[nodiscard]] bool equals(std::span<const std::uint8_t> other) const {
    return other.size() == bytes_.size() &&
           (bytes_.empty() || sodium_memcmp(bytes_.data(), other.data(), bytes_.size()) == 0);
  }

 private:
  void wipe() noexcept {
    if (bytes_.capacity() != 0) sodium_memzero(bytes_.data(), bytes_.capacity());
  }
  SecretByteVector bytes_;
};

// A secret text. The short-string buffer inside the object is wiped too.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text.data(), text.size()) {}
  SecretString(const char* data, std::size_t size) : text_(data, size) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(); }

  [[nodiscard]] SecretString clone() const { return SecretString(view()); }

  std::string_view view() const { return {text_.data(), text_.size()}; }
  const char* data() const { return text_.data(); }
  char* data() { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  std::span<const std::uint8_t> bytes() const { return text_bytes(text_); }
  void append(std::string_view more) { text_.append(more.data(), more.size()); }
  void push_back(char c) { text_.push_back(c); }
  void resize(std::size_t n) { text_.resize(n); }
  void clear() {
    wipe();
    text_.clear();
  }
  bool operator==(std::string_view other) const { return view() == other; }
  bool operator==(const SecretString& other) const { return view() == other.view(); }

 private:
  void wipe() noexcept { sodium_memzero(text_.data(), text_.capacity() + 1); }  // + terminator
  SecretStdString text_;
};

}  // namespace velmor
