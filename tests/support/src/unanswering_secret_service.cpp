#include "velmor/testing/unanswering_secret_service.hpp"

namespace velmor::testing {
namespace {
GTestDBus* g_stopped_bus = nullptr;
}  // namespace

GDBusMessage* UnansweringSecretService::drop_calls(GDBusConnection*, GDBusMessage* message,
                                                   gboolean incoming, gpointer self) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_atomic_int_inc(&static_cast<UnansweringSecretService*>(self)->calls_);
    g_object_unref(message);  // dropped: no reply ever goes back
    return nullptr;
  }
  return message;
}

UnansweringSecretService::UnansweringSecretService() {
  bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS
  const gchar* address = g_test_dbus_get_bus_address(bus_);
  if (address == nullptr) return;
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    g_clear_error(&error);
    return;
  }
  filter_ = g_dbus_connection_add_filter(connection_, &drop_calls, this, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  ready_ = result == 1;  // primary owner
}

UnansweringSecretService::~UnansweringSecretService() {
  if (connection_ != nullptr) {
    if (filter_ != 0) g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (bus_ != nullptr) {
    // Stopped, but never dropped: dropping it (like g_test_dbus_down) waits for the process's bus
    // connection to go, and the credential store keeps that one for the life of the process.
    g_test_dbus_stop(bus_);
    g_stopped_bus = bus_;
  }
}

}  // namespace velmor::testing
