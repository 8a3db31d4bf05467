#pragma once
// A counting semaphore that is only ever tried, never waited for: the limits of requests in
// flight and of connections served answer "busy" or drop at once instead of queueing.

#include <atomic>
#include <cstddef>
#include <memory>

namespace velmor::ipc::detail {

class Permits {
 public:
  explicit Permits(std::size_t count) : free_(count) {}

  bool try_acquire() {
    std::size_t n = free_.load();
    while (n != 0) {
      if (free_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  void release() { free_.fetch_add(1); }

 private:
  std::atomic<std::size_t> free_;
};

// One taken permit, given back when dropped (or earlier with `reset`).
class HeldPermit {
 public:
  HeldPermit() = default;
  explicit HeldPermit(std::shared_ptr<Permits> from) : from_(std::move(from)) {}
  // A permit of `from` when one is free; an empty HeldPermit otherwise.
  static HeldPermit try_take(std::shared_ptr<Permits> from) {
    if (!from->try_acquire()) return HeldPermit();
    return HeldPermit(std::move(from));
  }
  HeldPermit(HeldPermit&&) noexcept = default;
  HeldPermit& operator=(HeldPermit&& other) noexcept {
    reset();
    from_ = std::move(other.from_);
    return *this;
  }
  ~HeldPermit() { reset(); }
  bool held() const { return from_ != nullptr; }
  void reset() {
    if (from_) from_->release();
    from_.reset();
  }

 private:
  std::shared_ptr<Permits> from_;
};

}  // namespace velmor::ipc::detail
