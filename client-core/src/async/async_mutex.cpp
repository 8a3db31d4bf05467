/*
 * Awaits the inner lock and wraps its result in a Guard.
 */
#include "velmor/core/async/async_mutex.hpp"

namespace velmor {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_return Guard(co_await lock_.lock());
}

}  // namespace velmor
