#pragma once
// A private session bus on which a Secret Service holds its name but never answers a call: the
// credential store's calls then run out their deadline. Points DBUS_SESSION_BUS_ADDRESS at that bus
// while it lives, so it must exist before the process first asks for its credential store (each
// CTest case runs in a process of its own).

#include <gio/gio.h>

namespace velmor::testing {

class UnansweringSecretService {
 public:
  UnansweringSecretService();
  ~UnansweringSecretService();
  UnansweringSecretService(const UnansweringSecretService&) = delete;
  UnansweringSecretService& operator=(const UnansweringSecretService&) = delete;

  // Whether the bus came up and the name is held.
  bool ready() const { return ready_; }
  // Method calls that reached the service (and went unanswered).
  unsigned calls() const { return g_atomic_int_get(&calls_); }

 private:
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer self);

  GTestDBus* bus_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  bool ready_ = false;
  gint calls_ = 0;
};

}  // namespace velmor::testing
