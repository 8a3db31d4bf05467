#pragma once
// A stand-in for the Velmor service: a real HTTP/1.1 server on 127.0.0.1 (ephemeral port) that
// answers from per-route scripts and records every request exactly as it arrived, header order
// included. Tests point a stored session's gateway URL at `url()`.
//
// Each route (method + path without query) has a queue of scripted replies, used one per request,
// and then a default reply; an unscripted route answers 404. A reply can be held until the test
// releases it, can cut the connection in the middle of its body, and can run a hook inside the
// request (to rewrite the stored session, say, while the client waits for the answer), can close
// the connection without any answer or reset it, and a held reply notes when the client gave up
// and closed its end. Requests that name a target vault (X-Velmor-Target-Vault-ID) are counted
// while they are being served, with the peak per vault.
//
// The checks at the bottom are the service's side of the wire contract: the installation proof
// headers and the tokens it hands out.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/result.hpp"
#include "velmor/testing/envelope_opener.hpp"

namespace velmor::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as on the request line
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::chrono::system_clock::time_point time;
  std::chrono::steady_clock::time_point arrival;
  // When the client closed the connection while its held reply waited; none otherwise.
  std::optional<std::chrono::steady_clock::time_point> client_closed;

  // The first header of that name (compared without case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The header names in the order sent, lower-cased.
  std::vector<std::string> header_names() const;
  // The body parsed as JSON (a test failure when it is not JSON).
  nlohmann::json json_body() const;
};

class StandInReply {
 public:
  using Hook = std::function<void(const RecordedRequest&)>;
  using Compute = std::function<StandInReply(const RecordedRequest&)>;

  // A reply with a JSON body written compactly.
  static StandInReply json(int status, const nlohmann::json& body);
  static StandInReply text(int status, std::string body, std::string content_type = "text/plain");
  static StandInReply empty(int status);
  // A reply worked out from the request when it arrives.
  static StandInReply computed(Compute compute);

  StandInReply& header(std::string name, std::string value);
  // Runs inside the request, after it was recorded and before anything is answered.
  StandInReply& before_reply(Hook hook);
  // Waits with the answer until `ServiceStandIn::release_held` (or the stand-in's end); a client
  // that closes the connection meanwhile ends the wait, and the time is recorded.
  StandInReply& held();
  // Sends the status line, the headers and half of the body (announcing all of it), then closes.
  StandInReply& cut_mid_body();
  // Reads the request, then closes the connection without a byte of answer.
  static StandInReply close_without_reply();
  // Reads the request, then resets the connection (TCP RST) without a byte of answer.
  static StandInReply reset_connection();
  // Reads the request, writes `bytes` as the whole answer (not necessarily HTTP), then closes.
  static StandInReply raw(std::string bytes);
  // Sends the status line and the headers at once, then the body one byte every `gap`.
  StandInReply& trickled(std::chrono::milliseconds gap);

  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  friend class ServiceStandIn;
  int status_ = 200;
  std::string content_type_ = "application/json";
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  Compute compute_;
  std::vector<Hook> hooks_;
  bool held_ = false;
  bool cut_ = false;
  std::optional<std::string> raw_;
  std::optional<std::chrono::milliseconds> trickle_gap_;
  enum class Drop { none, close, reset } drop_ = Drop::none;
};

class ServiceStandIn {
 public:
  // Ready to accept when the constructor returns.
  ServiceStandIn();
  ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string url() const;
  int port() const;

  // Queues `reply` for the next unanswered request to the route.
  void script(std::string_view method, std::string_view path, StandInReply reply);
  // The reply once the route's queue is empty (replacing an earlier default).
  void set_default(std::string_view method, std::string_view path, StandInReply reply);
  // Lets every held reply go, now and from here on.
  void release_held();
  // Closes the listening socket and each idle connection once its reply is out: from then on a
  // connection attempt is refused. May run inside a reply's hook.
  void stop_listening();

  // Every request so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // Waits until `n` requests to the route have arrived; false after `timeout`.
  bool wait_for(std::string_view method, std::string_view path, std::size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the client closed the connection of the `index`-th request (in `requests()`
  // order) while its held reply waited; false after `timeout`.
  bool wait_for_client_close(std::size_t index,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Requests naming `vault_id` in X-Velmor-Target-Vault-ID that are being served now, and the
  // most there ever were at once.
  std::size_t in_progress(std::string_view vault_id) const;
  std::size_t peak_in_progress(std::string_view vault_id) const;

 private:
  struct State;
  class Server;
  std::shared_ptr<State> state_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> listening_stopped_{false};
  int port_ = 0;
};

// ---- the service's side of the contract ----

// An Ed25519 installation identity as the client stores it.
struct TestInstallation {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
  std::string install_id;          // ins_ + hex SHA-256 of the public key
  std::string private_key_base64;  // the seed, base64url without padding
};
TestInstallation make_test_installation();

// A session token of the service's form (header.payload.signature) carrying `claims`; the
// signature part is filler, since the client never checks it.
std::string make_session_token(const nlohmann::json& claims);
// A token with `sub`, `sid`, `iat` = now - `age` and `exp` = `iat` + `lifetime`.
std::string make_session_token(std::string_view sub, std::string_view sid,
                               std::chrono::seconds lifetime = std::chrono::hours(1),
                               std::chrono::seconds age = std::chrono::seconds(0));

// Checks the four installation-proof headers of `request` as the service does: the install id
// belongs to `public_key`, the timestamp lies within five minutes of now, the nonce is 16 bytes,
// and the signature verifies over the proof message of the request's method, `path` (by default
// the request target with its query), the recorded body and `family`.
::testing::AssertionResult proof_verifies(const RecordedRequest& request,
                                          std::span<const std::uint8_t, 32> public_key,
                                          std::string_view family,
                                          std::optional<std::string> path = std::nullopt);

// Opens the passphrase envelope carried in header `header_name` of `request` with the
// development service's private key, checking it against `expected`; gives the sealed secret.
Result<std::string, std::string> open_envelope_header(const RecordedRequest& request,
                                                      std::string_view header_name,
                                                      const EnvelopeExpectation& expected);

}  // namespace velmor::testing
