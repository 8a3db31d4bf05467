// The dispatcher of the page's command calls, in process: which names it takes, the wrappers'
// argument handling, and answers that arrive once each on the thread that plays the main thread.

#include "velmor/app/shell/command_dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/shell/page_channel.hpp"
#include "velmor/app/shell/page_origin.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;

// The test's thread stands in for the main thread: posted functions run when it drains them.
class TestMainThread {
 public:
  MainThreadPost poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
      ready_.notify_all();
    };
  }
  // Runs posted functions until `done` holds; false after `timeout`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
    }
    return true;
  }
  std::thread::id id() const { return id_; }

 private:
  std::thread::id id_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

struct Answers {
  std::vector<CommandAnswer> got;
  bool on_other_thread = false;
};

class DispatcherTest : public SignedInTest {
 protected:
  DispatcherTest() {
    auto context = std::make_shared<CommandContext>();
    context->environment.default_gateway_url = service.url();
    dispatcher.emplace(runtime, main.poster(), std::move(context));
  }

  CommandResponder collect(Answers& answers) {
    return [this, &answers](CommandAnswer answer) {
      if (std::this_thread::get_id() != main.id()) answers.on_other_thread = true;
      answers.got.push_back(std::move(answer));
    };
  }

  // One call to its answer.
  CommandAnswer call(const std::string& name, nlohmann::json args) {
    Answers answers;
    EXPECT_TRUE(dispatcher->dispatch_invoke(name, std::move(args), collect(answers))) << name;
    EXPECT_TRUE(main.run_until([&] { return !answers.got.empty(); })) << name;
    EXPECT_FALSE(answers.on_other_thread);
    return answers.got.empty() ? CommandAnswer(err(std::string("no answer"))) : answers.got[0];
  }

  TestMainThread main;
  Runtime runtime;
  std::optional<CommandDispatcher> dispatcher;
};

TEST_F(DispatcherTest, OnlyExactCommandNamesAreHandled) {
  const char* not_commands[] = {
      "client_reopen_account",  // the page wraps it, but it is no command
      "Client_status",
      "client_status ",
      " client_status",
      "client_statu",
      "client_Status",
      "CLIENT_STATUS",
      "client_status\n",
      "",
      "client",
      "client_heartbeat_",
      "client_bridge",
      "client_request_email_export_and_more_x",  // 38 bytes
  };
  for (const char* name : not_commands) {
    Answers answers;
    EXPECT_FALSE(dispatcher->dispatch_invoke(name, nlohmann::json::object(), collect(answers)))
        << '"' << name << '"';
    EXPECT_TRUE(answers.got.empty()) << name;
  }
  Answers with_nul;
  EXPECT_FALSE(
      dispatcher->dispatch_invoke(std::string("client_status\0", 14), {}, collect(with_nul)));
  EXPECT_EQ(command_not_found_text("client_reopen_account"),
            "command client_reopen_account not found");
}

TEST_F(DispatcherTest, WrappersReadTheirArgumentsByExactKey) {
  struct Case {
    const char* name;
    const char* command;
    nlohmann::json args;
    const char* answer;  // the JSON answer, or the error text when it starts with "!"
  };
  const std::vector<Case> cases = {
      {"heartbeat send as text",
       "client_heartbeat",
       {{"send", "true"}},
       "!invalid argument \"send\" for command client_heartbeat"},
      {"heartbeat send missing", "client_heartbeat", nlohmann::json::object(),
       "!invalid argument \"send\" for command client_heartbeat"},
      {"heartbeat key in another case",
       "client_heartbeat",
       {{"Send", false}},
       "!invalid argument \"send\" for command client_heartbeat"},
      // No heartbeat of this session has been answered yet, so there is no failure to report.
      {"heartbeat without sending, extra members ignored",
       "client_heartbeat",
       {{"send", false}, {"other", 1}, {"requestedGatewayUrl", 2}},
       "true"},
      {"status gateway as a number",
       "client_status",
       {{"requestedGatewayUrl", 5}},
       "!invalid argument \"requestedGatewayUrl\" for command client_status"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    if (c.answer[0] == '!') {
      ASSERT_FALSE(answer.ok()) << c.name;
      EXPECT_EQ(answer.error(), c.answer + 1) << c.name;
    } else {
      ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
      EXPECT_EQ(answer->text(), c.answer) << c.name;
    }
  }
  // No argument error sent anything.
  EXPECT_EQ(service.count("POST", "/api/v1/presence/heartbeat"), 0u);
}

TEST_F(DispatcherTest, StatusTakesNoneNullOrAnEmptyGateway) {
  for (auto args : {nlohmann::json::object(), nlohmann::json{{"requestedGatewayUrl", nullptr}},
                    nlohmann::json{{"requestedGatewayUrl", ""}}}) {
    auto answer = call("client_status", args);
    ASSERT_TRUE(answer.ok()) << args.dump() << ": " << answer.error();
    auto status = nlohmann::json::parse(answer->text());
    EXPECT_EQ(status.at("gateway_url"), service.url()) << args.dump();
  }
}

TEST_F(DispatcherTest, TwentyConcurrentStatusCallsAreEachAnsweredOnce) {
  Answers answers;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        dispatcher->dispatch_invoke("client_status", nlohmann::json::object(), collect(answers)));
  }
  ASSERT_TRUE(main.run_until([&] { return answers.got.size() >= 20; }));
  // Nothing further arrives.
  EXPECT_FALSE(main.run_until([&] { return answers.got.size() > 20; }, 200ms));
  EXPECT_EQ(answers.got.size(), 20u);
  EXPECT_FALSE(answers.on_other_thread);
  for (const auto& answer : answers.got) {
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(nlohmann::json::parse(answer->text()).at("gateway_url"), service.url());
  }
}

TEST_F(DispatcherTest, ThePageChannelHandsOnTheMessageTextForSecretArguments) {
  const PageChannel channel(
      *dispatcher,
      [](const WindowMessage&) { return Result<nlohmann::json, std::string>(nullptr); },
      std::string(kPageOrigin));
  // The parsed tree keeps one passphrase; only the text shows that the page sent two.
  const std::string message =
      R"({"kind":"invoke","cmd":"client_login","args":{"email":"a@b.test","passphrase":"one",)"
      R"("passphrase":"two","gatewayUrl":"","rememberPassphrase":false}})";
  std::vector<Result<std::string, std::string>> replies;
  channel.on_message("main", std::string(kPageOrigin) + "/index.html", message,
                     [&](Result<std::string, std::string> reply) { replies.push_back(reply); });
  ASSERT_TRUE(main.run_until([&] { return !replies.empty(); }));
  ASSERT_FALSE(replies[0].ok());
  EXPECT_EQ(replies[0].error(), "invalid argument \"passphrase\" for command client_login");
  EXPECT_EQ(service.count("POST", "/api/v1/auth/login"), 0u);
}

}  // namespace
}  // namespace velmor::app
