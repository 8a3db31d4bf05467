#pragma once
// The listener's places for connections. A new connection always starts unproven; it becomes
// proven when its handshake succeeds. When every place is taken, a connection that has not proven
// itself is dropped for the new one: the oldest of the peer process that holds the most unproven
// places. So connections that never finish a handshake can neither keep a real adapter out nor
// take the place of one that is served, and a process that floods the switchboard with them
// mostly drops its own, however fast it connects, rather than an adapter that is halfway through
// its handshake. Only when every place holds a proven connection is a new one refused.
//
// Sessions run on strands of their own and the accept loop on another, so the places are counted
// under a mutex of their own.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace velmor::ipc::detail {

class ConnectionPlaces;

// One connection's place, given back when the last reference goes.
class ConnectionPlace {
 public:
  ConnectionPlace(std::shared_ptr<ConnectionPlaces> places, long peer, std::function<void()> drop)
      : places_(std::move(places)), peer_(peer), drop_(std::move(drop)) {}
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  inline ~ConnectionPlace();

  // Marks the connection proven; false when it was dropped for a newer one meanwhile.
  inline bool prove();

 private:
  friend class ConnectionPlaces;
  enum class State { unproven, proven, dropped };

  std::shared_ptr<ConnectionPlaces> places_;
  const long peer_;  // the peer's process id, 0 when unknown
  // Ends the connection; called at most once, outside the places' mutex.
  std::function<void()> drop_;
  // Both guarded by the places' mutex.
  State state_ = State::unproven;
  std::list<ConnectionPlace*>::iterator queued_;
};

class ConnectionPlaces : public std::enable_shared_from_this<ConnectionPlaces> {
 public:
  explicit ConnectionPlaces(std::size_t places) : places_(places) {}

  // A place for a new connection from process `peer`, which `drop` ends should it be dropped
  // later. When every place is taken, an unproven connection is dropped (`dropped_one` says
  // so); none when every place holds a proven connection.
  std::shared_ptr<ConnectionPlace> admit(long peer, std::function<void()> drop, bool& dropped_one) {
    dropped_one = false;
    std::function<void()> drop_oldest;
    std::shared_ptr<ConnectionPlace> place;
    {
      const std::lock_guard<std::mutex> held(mutex_);
      if (proven_ + unproven_.size() >= places_) {
        if (unproven_.empty()) return nullptr;
        const auto victim = oldest_of_the_busiest_peer();
        ConnectionPlace* dropped = *victim;
        unproven_.erase(victim);
        dropped->state_ = ConnectionPlace::State::dropped;
        drop_oldest = std::move(dropped->drop_);
        dropped_one = true;
      }
      place = std::make_shared<ConnectionPlace>(shared_from_this(), peer, std::move(drop));
      place->queued_ = unproven_.insert(unproven_.end(), place.get());
    }
    if (drop_oldest) drop_oldest();
    return place;
  }

 private:
  friend class ConnectionPlace;

  // The first in age order of the unproven connections whose peer holds the most of them (at
  // most a few dozen, so counting on each call costs nothing worth keeping counts for).
  std::list<ConnectionPlace*>::iterator oldest_of_the_busiest_peer() {
    auto held_by = [this](long peer) {
      std::size_t n = 0;
      for (const ConnectionPlace* p : unproven_) n += p->peer_ == peer ? 1 : 0;
      return n;
    };
    auto best = unproven_.begin();
    std::size_t most = 0;
    for (auto it = unproven_.begin(); it != unproven_.end(); ++it) {
      const std::size_t n = held_by((*it)->peer_);
      if (n > most) {
        most = n;
        best = it;
      }
    }
    return best;
  }

  const std::size_t places_;
  std::mutex mutex_;
  std::size_t proven_ = 0;
  std::list<ConnectionPlace*> unproven_;  // oldest first
};

ConnectionPlace::~ConnectionPlace() {
  const std::lock_guard<std::mutex> held(places_->mutex_);
  if (state_ == State::unproven) places_->unproven_.erase(queued_);
  if (state_ == State::proven) --places_->proven_;
}

bool ConnectionPlace::prove() {
  const std::lock_guard<std::mutex> held(places_->mutex_);
  if (state_ != State::unproven) return state_ == State::proven;
  places_->unproven_.erase(queued_);
  state_ = State::proven;
  ++places_->proven_;
  return true;
}

}  // namespace velmor::ipc::detail
