#pragma once
// One running instance of the program per user. A later start finds the claim taken, hands its
// arguments and working folder to the first and ends.
//
// Linux: the first start takes an exclusive lock on `instance.lock` and listens on
// `instance.sock` beside it, in `$XDG_RUNTIME_DIR/<app id>/`, or `~/.velmor/run/<app id>/` where
// XDG_RUNTIME_DIR is unset, which must be a private folder of the user; every peer's uid is
// checked before a byte is read. Not GApplication: without a session bus it silently makes every
// instance the primary.
//
// Windows: the claim is a named mutex in the session's namespace (`Local\`), named after the app
// id and the user's SID; the first start listens on a named pipe of the same names that only the
// user may open, remote clients refused, and checks that each client process runs as the user.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::platform {

// What a start hands to the running instance.
struct LaunchRequest {
  std::vector<std::string> arguments;  // argv, the program path included
  std::string working_dir;
};

struct SingleInstanceOptions {
  std::string app_id;
  // How long a later start keeps trying to reach the instance that holds the lock (which may be
  // between taking the lock and listening), and how long either side waits for the other.
  std::chrono::milliseconds peer_timeout{2000};
};

// The primary's end: the claimed socket (Linux) or the mutex and the pipe (Windows). Dropping it
// stops taking starts and lets the claim go.
class PrimaryInstance {
 public:
  // The system's end of the claim; each system's file defines it.
  class Endpoint;

  PrimaryInstance(std::unique_ptr<Endpoint> endpoint, std::chrono::milliseconds peer_timeout);
  PrimaryInstance(PrimaryInstance&& other) noexcept;
  PrimaryInstance& operator=(PrimaryInstance&&) = delete;
  ~PrimaryInstance();

  // Takes later starts from now on, on a thread of its own: every connection is checked for its
  // user and read without blocking, each within the peer time-out, so a start that stays silent
  // holds up neither the caller nor any other start. Each complete request is handed to
  // `on_launch` on that thread and then acknowledged; a peer that is refused, breaks the
  // protocol or runs out of time is dropped unanswered. Once per instance.
  Status<> receive_launches(std::function<void(LaunchRequest)> on_launch);

 private:
  class Receiver;

  std::unique_ptr<Endpoint> endpoint_;
  std::chrono::milliseconds peer_timeout_;
  std::unique_ptr<Receiver> receiver_;  // dropped first: the thread ends before the socket
};

// The later start's outcome: the running instance has the request.
struct HandedToPrimary {};
// Another instance holds the claim but did not take the request in time (or could not be
// reached); `reason` says which.
struct PrimaryDidNotAnswer {
  std::string reason;
};

using InstanceClaim = std::variant<PrimaryInstance, HandedToPrimary, PrimaryDidNotAnswer>;

// The instance's private folder (made when missing); other per-session files of the program
// may live there too.
Result<std::filesystem::path> single_instance_dir(const std::string& app_id);

// Becomes the primary, or hands `self` to the primary that runs. Fails when the folder or the
// socket cannot be used.
Result<InstanceClaim> claim_single_instance(const SingleInstanceOptions& options,
                                            const LaunchRequest& self);

}  // namespace velmor::platform
