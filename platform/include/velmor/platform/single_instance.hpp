#pragma once
// One running instance of the program per user. The first start takes an exclusive lock on
// `instance.lock` and listens on `instance.sock` beside it; a later start finds the lock taken,
// hands its arguments and working folder to the first over that socket and ends. The folder is
// `$XDG_RUNTIME_DIR/<app id>/`, or `/tmp/<app id>-<uid>/` where XDG_RUNTIME_DIR is unset, and
// must be a private folder of the user; every peer's uid is checked before a byte is read.
//
// Not GApplication: without a session bus it silently makes every instance the primary.

#include <chrono>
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

// The primary's end: the claimed socket. Dropping it closes the endpoint and removes the socket.
class PrimaryInstance {
 public:
  explicit PrimaryInstance(ClaimedSocket socket, std::chrono::milliseconds peer_timeout)
      : socket_(std::move(socket)), peer_timeout_(peer_timeout) {}

  // The listening descriptor (non-blocking), to watch for readability.
  int listen_fd() const { return socket_.listen_fd(); }
  // Takes one waiting later start: accepts it, checks its user, reads its request and
  // acknowledges it. None when no start was waiting, or the peer was refused or broke off.
  std::optional<LaunchRequest> accept_launch();

 private:
  ClaimedSocket socket_;
  std::chrono::milliseconds peer_timeout_;
};

// The later start's outcome: the running instance has the request.
struct HandedToPrimary {};

using InstanceClaim = std::variant<PrimaryInstance, HandedToPrimary>;

// The instance's private folder (made when missing); other per-session files of the program
// may live there too.
Result<std::filesystem::path> single_instance_dir(const std::string& app_id);

// Becomes the primary, or hands `self` to the primary that runs. Fails when the folder cannot
// be used or the running instance does not answer within the time-out.
Result<InstanceClaim> claim_single_instance(const SingleInstanceOptions& options,
                                            const LaunchRequest& self);

}  // namespace velmor::platform
