/*
 * Gives tray tests a D-Bus session of their own and a watcher on it to which status items can
 * register. PrivateSessionBus starts a dbus-daemon and reads its address;
 * FakeStatusNotifierWatcher joins at that address and serves the watcher object from a GLib loop
 * on its own thread. Registrations arrive on that thread and go into a list guarded by a mutex,
 * where wait_for_item picks them up on the test's thread. The test can then query the item through
 * call and property.
 */
#include "velmor/testing/status_notifier_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <stdexcept>

namespace velmor::testing {
namespace {

// The daemon chooses the socket name under /tmp, which is why its address has to be read back
// after the start. The policy lets any client own any name, as the watcher must.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The constructor registers the first interface of this node, so the watcher interface must stay
// first.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer self) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* what = nullptr;
    // "&s" borrows the string from parameters without copying, so the pointer is good only while
    // parameters lives.
    g_variant_get(parameters, "(&s)", &what);
    // An item names either its object path (on its own connection) or a bus name.
    RegisteredItem item{sender, "/StatusNotifierItem"};
    // From sender ":1.5", the argument "/Tray" gives bus name ":1.5" with path "/Tray"; the
    // argument "org.example.Item" gives that bus name with the default path.
    if (what != nullptr && what[0] == '/') {
      item.object_path = what;
    } else if (what != nullptr) {
      item.bus_name = what;
    }
    static_cast<FakeStatusNotifierWatcher*>(self)->item_registered(std::move(item));
  }
  // Every method is answered with an empty reply, host registration included; without one the
  // caller would wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError**, gpointer) {
  // A host is always reported as present, so an item that asks before showing itself goes ahead.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {}};

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  char config_template[] = "/tmp/velmor-bus-XXXXXX";
  const int config_fd = ::mkstemp(config_template);
  config_ = config_template;
  const std::string text = kBusConfig;
  if (::write(config_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("bus config not written");
  }
  ::close(config_fd);
  // The daemon writes its address into this pipe. The read end is closed on exec, while the write
  // end must survive it because the daemon is given its number.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    const std::string config = "--config-file=" + config_;
    const std::string print = "--print-address=" + std::to_string(fds[1]);
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", config.c_str(), print.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Reads byte by byte up to the newline, waiting at most ten seconds for each. The parent has
  // closed its write end by now, so a daemon that dies early shows up as end of file instead of a
  // full wait.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    address_.push_back(c);
  }
  ::close(fds[0]);
  if (address_.empty()) throw std::runtime_error("dbus-daemon named no address");
}

// Waiting for the child after SIGTERM leaves no zombie and keeps the config file in place until
// the daemon has gone.
PrivateSessionBus::~PrivateSessionBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(config_.c_str());
}

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const std::string& bus_address) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, bus_address, &ready] {
    // Must come before the object is registered: GDBus delivers method calls to the context that
    // is the thread's default at registration, and this thread's loop runs that one.
    g_main_context_push_thread_default(context_);
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                        &kVTable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // The name is requested after the object is registered, so a client that sees the name
      // appear finds the object already there.
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    // Signalled even when the connection failed, so the constructor wakes up and can throw. Its
    // wait also makes connection_ visible to the constructing thread and keeps the captured
    // promise alive until then.
    ready.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  started.wait();
  if (connection_ == nullptr) throw std::runtime_error("the watcher could not join the bus");
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
  // The loop is stopped and the thread joined before anything is released, since callbacks on that
  // thread use this object and its connection.
  g_main_loop_quit(loop_);
  g_main_context_wakeup(context_);
  thread_.join();
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Runs on the loop thread, called from on_method.
void FakeStatusNotifierWatcher::item_registered(RegisteredItem item) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
  changed_.notify_all();
}

// The predicate also catches an item that registered before the call. The item stays in the list,
// so later calls return the same first one; nullopt means none came in time.
std::optional<RegisteredItem> FakeStatusNotifierWatcher::wait_for_item(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

// Blocks for up to five seconds and returns null on any error. The caller owns the returned reply,
// and a floating parameters value is consumed.
GVariant* FakeStatusNotifierWatcher::call(const std::string& bus_name, const std::string& path,
                                          const char* interface, const char* method,
                                          GVariant* parameters) {
  return g_dbus_connection_call_sync(connection_, bus_name.c_str(), path.c_str(), interface, method,
                                     parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                     nullptr);
}

// Get wraps its answer in a variant: a reply of (<'Active'>,) is unpacked to 'Active'. The value
// holds its own reference, so the reply can be released here, and the caller must unref the value.
GVariant* FakeStatusNotifierWatcher::property(const RegisteredItem& item, const char* interface,
                                              const char* name) {
  GVariant* reply = call(item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace velmor::testing
