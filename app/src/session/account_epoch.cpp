/*
 * Keeps one atomic counter for the process, starting at 0; advancing it returns the new value, so
 * the first advance gives 1.
 */
#include "velmor/app/session/account_epoch.hpp"

#include <atomic>

namespace velmor::app {
namespace {

std::atomic<std::uint64_t> g_account_epoch{0};

}  // namespace

std::uint64_t account_epoch() {
  return g_account_epoch.load(std::memory_order_acquire);
}

std::uint64_t advance_account_epoch() {
  return g_account_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace velmor::app
