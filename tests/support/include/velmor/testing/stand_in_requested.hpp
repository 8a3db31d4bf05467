#pragma once
// Inside a coroutine, waits until the service stand-in has received `count` requests, so that a
// test cancels a call at a known step of it rather than after a fixed time, which a slow machine
// may not have reached yet.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "velmor/testing/service_stand_in.hpp"

namespace velmor::testing {

inline asio::awaitable<void> stand_in_requested(const ServiceStandIn& service, std::size_t count) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (service.requests().size() < count) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

}  // namespace velmor::testing
