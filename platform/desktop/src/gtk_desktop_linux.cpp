#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "ayatana_tray_linux.hpp"
#include "velmor/platform/desktop/gtk_desktop.hpp"
#include "webkit_window_linux.hpp"

namespace velmor::platform::desktop {
namespace {

// A one-shot timeout or an fd watch whose source goes away with the handle.
struct Source {
  guint id = 0;
  std::function<void()> fn;
  ~Source() {
    if (id != 0) g_source_remove(id);
  }
};

gboolean fire_once(gpointer data) {
  auto* source = static_cast<Source*>(data);
  source->id = 0;  // the source ends with this call, whatever `fn` does to the handle
  auto fn = source->fn;
  fn();
  return G_SOURCE_REMOVE;
}

gboolean fire_readable(gint, GIOCondition, gpointer data) {
  auto* source = static_cast<Source*>(data);
  auto fn = source->fn;  // `fn` may drop the handle
  fn();
  return G_SOURCE_CONTINUE;
}

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

class GtkDesktop final : public Desktop {
 public:
  ~GtkDesktop() override {
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (session_bus_ != nullptr) g_object_unref(session_bus_);
  }

  Status<> open_display() override {
    // GDK's OpenGL support loads the system's GL driver when the display opens, to pick visuals
    // for GL widgets; under software rendering that is Mesa's llvmpipe, about 30 MiB of a
    // resident program that has no GL widget. The web engine renders through its own EGL display
    // and does not use it. A GDK_GL the user set wins.
    g_setenv("GDK_GL", "disable", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* name = gdk_get_display_arg_name();
      if (name == nullptr) name = std::getenv("DISPLAY");
      return err(ClientError(std::string("cannot open display: ") + (name ? name : "")));
    }
    // The session bus is GLib's one shared connection. When two threads set it up at once (the
    // tray here and the credential store's probe on a worker), GLib 2.74 can give one of them a
    // connection object that is no longer valid, and the tray icon then never registers. So it
    // is set up here, before any other thread asks for it, and kept for the life of the
    // program. Without a session bus this fails at once; the tray and the store do without.
    session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return {};
  }

  Result<std::unique_ptr<AppWindow>> create_window(WindowOptions options) override {
    return make_webkit_window(std::move(options));
  }

  Result<std::unique_ptr<TrayMenu>> create_tray_menu(std::vector<TrayMenuItem> items) override {
    return make_tray_menu(std::move(items));
  }

  Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options,
                                                     std::unique_ptr<TrayMenu> menu) override {
    return make_tray_icon(std::move(options), std::move(menu));
  }

  int run() override {
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    return exit_code_;
  }

  bool quit(int code) override {
    if (loop_ == nullptr || !g_main_loop_is_running(loop_)) return false;
    exit_code_ = code;
    g_main_loop_quit(loop_);
    return true;
  }

  void post(std::function<void()> fn) override {
    g_idle_add(run_posted, new std::function<void()>(std::move(fn)));
  }

  std::shared_ptr<void> start_timer(std::chrono::milliseconds delay,
                                    std::function<void()> fn) override {
    auto source = std::make_shared<Source>();
    source->fn = std::move(fn);
    source->id = g_timeout_add(static_cast<guint>(delay.count()), fire_once, source.get());
    return source;
  }

  std::shared_ptr<void> watch_readable(int fd, std::function<void()> fn) override {
    auto source = std::make_shared<Source>();
    source->fn = std::move(fn);
    source->id = g_unix_fd_add(fd, G_IO_IN, fire_readable, source.get());
    return source;
  }

 private:
  GMainLoop* loop_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;
  int exit_code_ = 0;
};

}  // namespace

std::unique_ptr<Desktop> make_gtk_desktop() {
  return std::make_unique<GtkDesktop>();
}

}  // namespace velmor::platform::desktop
