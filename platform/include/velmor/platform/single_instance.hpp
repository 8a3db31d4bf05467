#pragma once
// One running instance of the program per user. The first start takes an exclusive lock on
// `instance.lock` and listens on `instance.sock` beside it; a later start finds the lock taken,
// hands its arguments and working folder to the first over that socket and ends. The folder is
// `$XDG_RUNTIME_DIR/<app id>/`, or `~/.velmor/run/<app id>/` where XDG_RUNTIME_DIR is unset, and
// must be a private folder of the user; every peer's uid is checked before a byte is read.
//
// Not GApplication: without a session bus it silently makes every instance the primary.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/claimed_socket.hpp"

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

// The primary's end: the claimed socket. Dropping it stops taking starts, closes the endpoint
// and removes the socket.
class PrimaryInstance {
 public:
  PrimaryInstance(ClaimedSocket socket, std::chrono::milliseconds peer_timeout);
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

  ClaimedSocket socket_;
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
