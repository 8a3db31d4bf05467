// `velmor-app.exe --background` under Wine, as a user's login starts it: with a sign-in stored
// by the library's own calls, the program claims the switchboard's named pipe, and an
// assistant's adapter that proves the switchboard secret gets its `initialize` answered by the
// service (a loopback stand-in here) with the installation's proof; a second start hands over to
// it and ends with 0; the tray's "Quit Velmorix" ends it with 0.
//
// The program and this test share the Wine user's profile, credential store and switchboard
// secret, so the test runs with no other beside it.

#include <winsock2.h>
// After <winsock2.h>, which Asio needs before <windows.h>:
#include <windows.h>
// After <windows.h>:
#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/buffers_iterator.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "own_child.hpp"
#include "velmor/app/routing/program_switchboard_secret.hpp"
#include "velmor/base/base64.hpp"
#include "velmor/base/hex.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/route_id.hpp"
#include "velmor/ipc/switchboard_connection.hpp"
#include "velmor/ipc/switchboard_secret.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kInitializeReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})";

// What reached the service.
struct ServiceRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string head;  // the request line and the headers, lower-cased names kept as sent
};

// The signed-in account's replies, by "METHOD /path": the account, its one vault, no messages,
// and the MCP forward.
const std::map<std::string, std::string>& replies() {
  static const std::map<std::string, std::string> table = {
      {"GET /health", R"({"ok":true})"},
      {"GET /api/v1/me",
       R"({"id":"usr_windows_account","email":"someone@example.test",)"
       R"("vault_id":"vlt_5d2e8f14-7a3b-4c6d-9e0f-1a2b3c4d5e6f","primary_vault_initialized":true,)"
       R"("entitlement":{"vault_limit":3}})"},
      {"GET /api/v1/vaults",
       R"([{"id":"vlt_5d2e8f14-7a3b-4c6d-9e0f-1a2b3c4d5e6f","user_vault_id":"primary",)"
       R"("name":"Primary","active":true,"status":"ready","locked":false}])"},
      {"GET /api/v1/messages", "[]"},
      {"POST /api/v1/vault/account-unlock", "{}"},
      {"GET /api/v1/vault/status", R"({"ok":true})"},
      {"POST /api/v1/presence/heartbeat", "{}"},
      {"POST /mcp", kInitializeReply},
  };
  return table;
}

// The service on the loopback: a plain HTTP/1.1 server that answers from `replies()` (404 for
// anything else), each client on a thread of its own, and records what reached it.
class StandIn {
 public:
  StandIn() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandIn() {
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
    // No more clients come now; the ones there are cut off and their threads end.
    for (auto& socket : sockets_) {
      std::error_code ignored;
      socket->shutdown(asio::socket_base::shutdown_both, ignored);
      socket->close(ignored);
    }
    for (auto& thread : threads_) thread.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Every request that reached the service, as "METHOD /path".
  std::string seen() {
    std::lock_guard hold(lock_);
    std::string out;
    for (const auto& r : requests_) out += r.method + " " + r.path + "\n";
    return out;
  }
  std::vector<ServiceRequest> requests_to(const std::string& path) {
    std::lock_guard hold(lock_);
    std::vector<ServiceRequest> out;
    for (const auto& r : requests_) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      // Each client on a thread of its own: the program's clients keep their connections open.
      auto held = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      std::lock_guard hold(lock_);
      sockets_.push_back(held);
      threads_.emplace_back([this, held] { serve(*held); });
      accept();
    });
  }

  // Reads requests from `socket` and answers each, until the client closes it.
  void serve(asio::ip::tcp::socket& socket) {
    for (;;) {
      asio::streambuf buffer;
      std::error_code ec;
      const std::size_t head_size = asio::read_until(socket, buffer, "\r\n\r\n", ec);
      if (ec) return;
      std::string head(asio::buffers_begin(buffer.data()),
                       asio::buffers_begin(buffer.data()) + head_size);
      buffer.consume(head_size);
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t length = 0;
      if (const auto at = lower.find("content-length:"); at != std::string::npos) {
        length = std::stoul(lower.substr(at + 15));
      }
      if (buffer.size() < length)
        asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()), ec);
      if (ec) return;
      ServiceRequest request;
      request.method = head.substr(0, head.find(' '));
      const auto path_start = head.find(' ') + 1;
      const std::string target = head.substr(path_start, head.find(' ', path_start) - path_start);
      request.path = target.substr(0, target.find('?'));
      request.query =
          target.size() > request.path.size() ? target.substr(request.path.size() + 1) : "";
      request.head = lower;
      const std::string key = request.method + " " + request.path;
      {
        std::lock_guard hold(lock_);
        requests_.push_back(std::move(request));
      }
      const auto found = replies().find(key);
      const bool known = found != replies().end();
      const std::string body = known ? found->second : R"({"error":"not here"})";
      const std::string reply =
          std::string(known ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      asio::write(socket, asio::buffer(reply), ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<ServiceRequest> requests_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
};

// A token of the service's form with `sub`, `sid` and an hour to live; the signature part is
// filler, the client never checks it.
std::string session_token(const std::string& sub) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const nlohmann::json claims = {
      {"sub", sub}, {"sid", "sid_win"}, {"iat", now}, {"exp", now + 3600}};
  return base64_encode_string(Base64Form::url_safe,
                              std::string_view(R"({"alg":"EdDSA","typ":"JWT"})")) +
         "." + base64_encode_string(Base64Form::url_safe, claims.dump()) + ".c2lnbmF0dXJl";
}

// A sign-in of a fresh installation, pointed at `gateway`.
StoredCredentials signed_in(const std::string& gateway) {
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret{};
  crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  sodium_memzero(secret.data(), secret.size());
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), public_key.data(), public_key.size());
  const std::string install_id = "ins_" + hex_lower(digest);
  StoredCredentials c;
  c.email = SecretString("someone@example.test");
  c.gateway_url = SecretString(gateway);
  c.access_token = SecretString(session_token("usr_windows_account"));
  c.refresh_token = SecretString(session_token("usr_windows_account"));
  c.install_id = SecretString(install_id);
  c.install_private_key =
      SecretString(base64_encode_string(Base64Form::url_safe, std::span<const std::uint8_t>(seed)));
  c.vault_id = SecretString("vlt_5d2e8f14-7a3b-4c6d-9e0f-1a2b3c4d5e6f");
  c.vault_passphrase = SecretString("default vault passphrase");
  return c;
}

std::wstring wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// The program, started with `arguments`, its standard handles the test's.
class Program : public testing::StartedProcess {
 public:
  explicit Program(const std::vector<std::wstring>& arguments)
      : StartedProcess(command_line(arguments)) {}
  DWORD id() const { return process_id(); }

 private:
  static std::wstring command_line(const std::vector<std::wstring>& arguments) {
    std::wstring line = L"\"" + wide(VELMOR_APP_EXE) + L"\"";
    for (const auto& a : arguments) line += L" " + a;
    return line;
  }
};

// The tray's window of the process `pid` (class and title as the tray makes them).
HWND tray_window_of(DWORD pid) {
  HWND found = nullptr;
  for (HWND w = nullptr;
       (w = ::FindWindowExW(nullptr, w, L"VelmorixTrayWindow", L"velmor-background"));) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(w, &owner);
    if (owner == pid) found = w;
  }
  return found;
}

// The assistant's side: connects with the secret and sends one `initialize` on `route_id`.
struct Answer {
  bool connected = false;
  std::string kind;
  std::string payload;
  std::string detail;
};

asio::awaitable<Answer> ask_initialize(std::filesystem::path pipe,
                                       const ipc::SwitchboardSecret& secret, std::string route_id) {
  Answer answer;
  auto opened = co_await ipc::SwitchboardConnection::open(pipe, secret);
  if (!opened) {
    answer.detail = opened.error().detail;
    co_return answer;
  }
  answer.connected = true;
  const std::string initialize =
      nlohmann::json({{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "initialize"},
                      {"params", {{"clientInfo", {{"name", "claude"}, {"version", "1.0"}}}}}})
          .dump();
  ipc::RequestId request_id{};
  request_id[0] = 1;
  auto sent = co_await opened->send(request_id, route_id, text_bytes(initialize));
  if (!sent) {
    answer.detail = sent.error().message();
    co_return answer;
  }
  auto received = co_await opened->receive();
  if (!received || !*received) {
    answer.detail = received ? "closed" : received.error().message();
    co_return answer;
  }
  answer.kind = (*received)->kind == ipc::FrameKind::Response ? "Response" : "Error";
  answer.payload.assign((*received)->payload.begin(), (*received)->payload.end());
  co_return answer;
}

Answer ask(const std::filesystem::path& pipe, const ipc::SwitchboardSecret& secret,
           const std::string& route_id) {
  asio::io_context io;
  auto done = asio::co_spawn(io, ask_initialize(pipe, secret, route_id), asio::use_future);
  io.run();
  return done.get();
}

TEST(AppBackground, TheSwitchboardServesTheStoredSignInASecondStartHandsOverAndQuitEndsIt) {
  StandIn service;
  ASSERT_TRUE(save_stored_credentials(signed_in(service.url())));
  auto secret = ipc::load_or_create_switchboard_secret();
  ASSERT_TRUE(secret) << secret.error().message();
  auto route_id = provider_route_id("claude", app::program_switchboard_secret());
  ASSERT_TRUE(route_id) << route_id.error().message();
  const std::filesystem::path pipe =
      std::filesystem::path(LR"(\\.\pipe\)") / wide(ipc::switchboard_pipe_name(*secret));

  Program first({L"--background"});
  ASSERT_TRUE(first.started());

  // The bridge may still be activating for the stored sign-in when the pipe is first there: the
  // assistant asks again, on a new connection, until it is answered.
  Answer answer;
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
    ASSERT_EQ(first.wait(0), STILL_ACTIVE) << "the program ended early";
    answer = ask(pipe, *secret, *route_id);
    if (answer.kind == "Response") break;
    ::WaitNamedPipeW(pipe.c_str(), 200);  // returns at once while nothing listens
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answer.connected) << answer.detail;
  EXPECT_EQ(answer.kind, "Response") << answer.payload << answer.detail << "\nthe service saw:\n"
                                     << service.seen();
  EXPECT_EQ(answer.payload, kInitializeReply);
  const auto forwarded = service.requests_to("/mcp");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_NE(forwarded[0].query.find("vault_id=vlt_5d2e8f14-7a3b-4c6d-9e0f-1a2b3c4d5e6f"),
            std::string::npos)
      << "to the account's vault";
  EXPECT_NE(forwarded[0].head.find("authorization: bearer "), std::string::npos)
      << forwarded[0].head;
  EXPECT_NE(forwarded[0].head.find("x-velmor-proof-signature: "), std::string::npos)
      << "the forward carries the installation's proof";

  // The tray's window, which takes the menu's commands.
  HWND tray = nullptr;
  for (auto deadline = Clock::now() + 30s; tray == nullptr && Clock::now() < deadline;) {
    tray = tray_window_of(first.id());
    if (tray == nullptr) std::this_thread::sleep_for(20ms);
  }
  std::string trays;
  for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, L"VelmorixTrayWindow", nullptr));) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(w, &owner);
    trays += " " + std::to_string(owner);
  }
  ASSERT_NE(tray, nullptr) << "the program " << first.id()
                           << " has no tray icon; trays of:" << trays;

  // A second start, with or without --background, finds the first and ends with 0.
  for (const auto& arguments : {std::vector<std::wstring>{}, {L"--background"}}) {
    Program second(arguments);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(), 0u);
  }
  EXPECT_EQ(first.wait(0), STILL_ACTIVE) << "the first instance runs on";

  // "Quit Velmorix", the menu's second item, as the tray's window receives it.
  ::PostMessageW(tray, WM_COMMAND, 2, 0);
  EXPECT_EQ(first.wait(), 0u);
}

}  // namespace
}  // namespace velmor
