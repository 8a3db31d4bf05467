#pragma once
// A tray host for tests, without a desktop: a private session bus (dbus-daemon with no service
// folders, so nothing is started on demand, no keyring either) and a fake
// org.kde.StatusNotifierWatcher on it that says a host is there and records the items that
// register. The items' properties and menus are then read over the same bus.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus();  // throws when dbus-daemon cannot be started
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string config_;
  std::string address_;
};

struct RegisteredItem {
  std::string bus_name;     // the item's unique name
  std::string object_path;  // its StatusNotifierItem object
};

class FakeStatusNotifierWatcher {
 public:
  explicit FakeStatusNotifierWatcher(const std::string& bus_address);
  ~FakeStatusNotifierWatcher();
  FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
  FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

  std::optional<RegisteredItem> wait_for_item(std::chrono::milliseconds timeout);
  // A property of an object on the bus (a new reference), or null.
  GVariant* property(const RegisteredItem& item, const char* interface, const char* name);
  // A method call; its reply (a new reference), or null on an error.
  GVariant* call(const std::string& bus_name, const std::string& path, const char* interface,
                 const char* method, GVariant* parameters);

  // Called on the bus thread.
  void item_registered(RegisteredItem item);

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RegisteredItem> items_;
};

}  // namespace velmor::testing
