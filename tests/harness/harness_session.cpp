// velmor-harness lock hold --seconds N | lock acquire [--max-wait-ms M]
// velmor-harness renew [--concurrency N] [--seen]

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "harness_command.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/session/bridge_session.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"

namespace velmor::harness {
namespace {

int lock_command(const Args& args) {
  const std::string verb = args.positional.empty() ? "" : args.positional[0];
  if (verb == "hold") {
    const int seconds = std::stoi(args.require("seconds"));
    // `lock` stays in scope through the sleep, so the refresh lock is held for the whole of
    // `--seconds`.
    auto lock = acquire_session_refresh_lock();
    if (!lock) return fail(lock.error().message());
    std::printf("held\n");
    // Output to a pipe is buffered, so without this flush a waiting test would see `held` only
    // once the process ends, after the lock is gone.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
  }
  if (verb == "acquire") {
    // Starts from the library's default wait; `--max-wait-ms 250` replaces it with 250
    // milliseconds.
    auto wait = kSessionRefreshLockWait;
    if (auto ms = args.get("max-wait-ms")) wait = std::chrono::milliseconds(std::stoll(*ms));
    auto lock = acquire_session_refresh_lock({}, wait);
    if (!lock) return fail(lock.error().message());
    std::printf("acquired\n");
    return 0;
  }
  return fail("usage: velmor-harness lock hold --seconds N | lock acquire");
}

// Turns a renewal's outcome into one JSON line. `ok` is inserted first and ordered_json keeps that
// order, which renew_command relies on when it looks for failures by prefix.
asio::awaitable<std::string> one_renewal(std::shared_ptr<SessionState> state, HttpClient client,
                                         std::optional<SeenPair> seen) {
  auto result = co_await renew_session(state, client, std::move(seen));
  nlohmann::ordered_json line = {{"ok", result.ok()}};
  if (!result) line["error"] = result.error().message();
  co_return json_line(line);
}

// The mutex is taken after the co_await, so it is never held while the coroutine is suspended.
// `out_lock` and `lines` are references into renew_command's frame, which has to outlive this
// coroutine.
asio::awaitable<void> run_renewal(std::shared_ptr<SessionState> state, HttpClient client,
                                  std::optional<SeenPair> seen, std::mutex& out_lock,
                                  std::vector<std::string>& lines) {
  auto line = co_await one_renewal(state, client, std::move(seen));
  std::lock_guard lock(out_lock);
  lines.push_back(std::move(line));
}

int renew_command(const Args& args) {
  const int concurrency = std::stoi(args.get("concurrency").value_or("1"));
  auto loaded = load_stored_credentials();
  if (!loaded) return fail(loaded.error().message());
  if (!*loaded) return fail("Sign in first");
  auto session = bridge_session_from_stored(**loaded);
  if (!session) return fail(session.error().message());
  auto state = (*session)->state;

  Runtime runtime;
  HttpClient client;
  std::mutex out_lock;
  std::vector<std::string> lines;
  std::vector<std::future<void>> pending;
  // Every caller sees the pair before any renewal starts, as requests answered 401 would.
  SessionSecrets start = state->secrets.clone();
  // Only starts the renewals; block_on can return while they are still running, hence the futures.
  auto all = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<std::promise<void>>> done;
    for (int i = 0; i < concurrency; ++i) {
      std::optional<SeenPair> seen;
      // Each caller gets its own clone of the token with the same generation; without `--seen` the
      // renewal is given no pair.
      if (args.flag("seen")) seen.emplace(start.access_token.clone(), start.generation);
      auto promise = std::make_shared<std::promise<void>>();
      pending.push_back(promise->get_future());
      // The completion handler runs whether the coroutine returned or threw, so its future becomes
      // ready either way.
      asio::co_spawn(ex, run_renewal(state, client, std::move(seen), out_lock, lines),
                     [promise](std::exception_ptr) { promise->set_value(); });
    }
    co_return;
  };
  runtime.block_on(all());
  // Waiting here lets `lines` be read without the mutex and keeps the referenced locals alive
  // until the coroutines are done with them.
  for (auto& f : pending) f.wait();
  bool any_failed = false;
  // Lines appear in the order the renewals finished, not the order they were started.
  for (const auto& line : lines) {
    std::printf("%s\n", line.c_str());
    any_failed = any_failed || line.rfind("{\"ok\":false", 0) == 0;
  }
  // The session's generation after the renewals is the last line, following one JSON line per
  // reported outcome.
  std::printf("%llu\n", static_cast<unsigned long long>(state->secrets.generation));
  drop_session_secrets(start);
  return any_failed ? 1 : 0;
}

HarnessCommand lock_cmd("lock", "lock hold --seconds N | lock acquire [--max-wait-ms M]",
                        lock_command);
HarnessCommand renew_cmd("renew", "renew [--concurrency N] [--seen]", renew_command);

}  // namespace
}  // namespace velmor::harness
