/*
 * Runs one GTK window whose web page is built late and can be given up again. build makes the bare
 * window and wires its signals; load_uri adds the web view at the first load, and release_page
 * takes it away while the window stays. Window signals become WindowEvent calls to the handlers,
 * page messages go to on_message with a reply slot, and page requests go to scheme_handler or
 * navigation_policy. Signal callbacks get a plain pointer to the window object, so it has to
 * outlive its widgets; script and snapshot callbacks carry their own state instead.
 */
#include "webkit_window_linux.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

namespace velmor::platform::desktop {
namespace {

// Turns the engine feature named `identifier` on or off, where this WebKitGTK has it.
void set_engine_feature(WebKitSettings* settings, const char* identifier, bool enabled) {
  // The list is ours to release, while the features in it belong to the list. A name that matches
  // nothing goes unreported.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, enabled ? TRUE : FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

// The text of a reply that was dropped unanswered.
constexpr const char* kDroppedReplyText = "command was dropped";
// What scripts and snapshots fail with while the window holds no web view.
constexpr const char* kNoPageText = "the window holds no page";

// The page's reply slot: answered once; a reply that is dropped unanswered tells the page so
// instead of leaving its promise pending.
class PendingReply {
 public:
  // WebKit's own references may end with the signal, so both are taken here for an answer that
  // comes later. The context is needed then to build the JavaScript value.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // An answered slot has a null reply_, so the error goes out just for an unanswered one. The
  // context is released either way, because answer leaves it in place.
  ~PendingReply() {
    if (reply_ != nullptr) {
      webkit_script_message_reply_return_error_message(reply_, kDroppedReplyText);
      webkit_script_message_reply_unref(reply_);
    }
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The first answer wins: it clears reply_, and a second call returns without effect. The text is
  // parsed as JSON, so `{"a":1}` reaches the page as an object; text that yields no value becomes
  // null.
  void answer(const ScriptAnswer& answer) {
    if (reply_ == nullptr) return;
    if (answer) {
      JSCValue* value = jsc_value_new_from_json(context_, answer->c_str());
      if (value == nullptr) value = jsc_value_new_null(context_);
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, answer.error().c_str());
    }
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// create_view sets view_, context_ and content_ together and release_page clears them together; a
// null view_ is the sign for no page. window_ is set once, in build, and the methods that use it
// rely on build having succeeded.
class WebKitWindow final : public AppWindow {
 public:
  explicit WebKitWindow(WindowOptions options) : options_(std::move(options)) {}

  // The widgets go first, while options_ and handlers_ still exist for the signals that their end
  // may raise. After a failed build window_ is null and there is nothing to destroy.
  ~WebKitWindow() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    drop_view_references();
  }
  WebKitWindow(const WebKitWindow&) = delete;
  WebKitWindow& operator=(const WebKitWindow&) = delete;

  // The web view with its own web context, in the window. Its engine processes start with it.
  void create_view() {
    // Website data lives in memory only and goes with the process.
    context_ = webkit_web_context_new_ephemeral();
    // The scheme is registered before the view exists, so the first load can already be served.
    // Without a name or a handler it stays unregistered, which is why serve_scheme can call the
    // handler unchecked.
    if (!options_.scheme.empty() && options_.scheme_handler) {
      webkit_web_context_register_uri_scheme(context_, options_.scheme.c_str(), serve_scheme, this,
                                             nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
      // Marked secure so that the scheme counts as a secure origin, and CORS-enabled so that
      // scripts may send cross-origin requests to it.
      webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                  options_.scheme.c_str());
    }
    content_ = webkit_user_content_manager_new();
    if (!options_.message_handler_name.empty()) {
      const std::string signal =
          "script-message-with-reply-received::" + options_.message_handler_name;
      // Connected before the handler is registered, so that no message can arrive unheard. The
      // detail after `::` has to equal the registered name: `app` listens on
      // `script-message-with-reply-received::app`.
      g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);
      webkit_user_content_manager_register_script_message_handler_with_reply(
          content_, options_.message_handler_name.c_str(), nullptr);
    }
    // Both properties can be set only at construction, hence g_object_new. The view takes
    // references of its own to both objects; ours stay in context_ and content_ until
    // drop_view_references.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content_, nullptr));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // A new window never opens: the policy has already refused it or sent it to the browser.
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    if (options_.editing_context_menu_only) {
      g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
    }
    // One local page, loaded once: the smallest memory cache and no back-forward cache.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Composited (GPU) rendering costs the web process some 90 MiB at rest; the page draws a few
    // cards and dialogs, which software rendering does at once.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Engines the page never uses.
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    // The page copies texts (setup messages, configuration entries) to the clipboard: it may
    // write the clipboard from script, and never read it. Reading would need the DOM paste
    // setting (off) or a granted paste access request, which are turned off: otherwise the
    // engine lets a page read back what it copied itself.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    set_engine_feature(settings, "DOMPasteAllowed", false);
    set_engine_feature(settings, "DOMPasteAccessRequests", false);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

    const GdkRGBA background = background_rgba();
    webkit_web_view_set_background_color(view_, &background);
    // Adding the view sinks its floating reference, which makes the window its owner; view_ is a
    // plain pointer that has to be cleared when the widget is destroyed.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
  }

  // The window alone: its web view comes with the first load.
  Status<> build() {
    // The default settings object is shared by the whole program, so this affects its other GTK
    // windows and dialogs too.
    if (options_.dark_theme) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr) return err(ClientError("the window cannot be created"));
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window_), options_.decorated ? TRUE : FALSE);
    // One positive limit is enough to send both: with 640 and 0 the hint asks for a width of at
    // least 640 and no particular height.
    if (options_.min_width > 0 || options_.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = options_.min_width;
      hints.min_height = options_.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    paint_window_background(background_rgba());

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "show", G_CALLBACK(on_shown), this);
    g_signal_connect(window_, "hide", G_CALLBACK(on_hidden), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active_changed), this);
    return {};
  }

  const std::string& label() const override { return options_.label; }
  void show() override { gtk_widget_show(window_); }
  void hide() override { gtk_widget_hide(window_); }
  void unminimize() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
  // gtk_window_present also shows a hidden window and restores a minimized one, so this does more
  // than move the focus.
  void focus() override { gtk_window_present(GTK_WINDOW(window_)); }
  void set_decorated(bool decorated) override {
    gtk_window_set_decorated(GTK_WINDOW(window_), decorated ? TRUE : FALSE);
  }

  bool set_icon_png(std::span<const std::uint8_t> png) override {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return false;
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
                         gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The pixbuf belongs to the loader; the window takes a reference of its own, so the loader can
    // go below.
    if (pixbuf != nullptr) gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    if (!written) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return pixbuf != nullptr;
  }

  void resize(int width, int height) override {
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  }
  void move(int x, int y) override { gtk_window_move(GTK_WINDOW(window_), x, y); }
  // This and the other state changes are requests to the window manager. The outcome arrives later
  // in on_window_state, so geometry may report the former state right after the call.
  void set_maximized(bool maximized) override {
    if (maximized) {
      gtk_window_maximize(GTK_WINDOW(window_));
    } else {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    }
  }
  void set_fullscreen(bool fullscreen) override {
    if (fullscreen) {
      gtk_window_fullscreen(GTK_WINDOW(window_));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    }
  }

  void minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  void set_title(const std::string& title) override {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }
  void start_dragging() override {
    // The press that asked for the move is the event being handled, or the last one seen.
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y,
                               gtk_get_current_event_time());
  }

  // Maximized, minimized and fullscreen come from state_, which holds the last window-state event;
  // before the first one all three are false. The other fields are asked of GTK at the time of the
  // call. A window counts as visible when it is both shown and mapped, and as focused only when it
  // is visible.
  WindowGeometry geometry() const override {
    WindowGeometry g;
    gtk_window_get_size(GTK_WINDOW(window_), &g.width, &g.height);
    gtk_window_get_position(GTK_WINDOW(window_), &g.x, &g.y);
    g.scale = gtk_widget_get_scale_factor(window_);
    g.visible = gtk_widget_get_visible(window_) && gtk_widget_get_mapped(window_);
    g.focused = g.visible && gtk_window_is_active(GTK_WINDOW(window_));
    g.maximized = (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    g.minimized = (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
    g.fullscreen = (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    g.decorated = gtk_window_get_decorated(GTK_WINDOW(window_));
    return g;
  }

  std::string title() const override {
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return t != nullptr ? t : "";
  }
  std::string uri() const override {
    if (view_ == nullptr) return "";
    const char* u = webkit_web_view_get_uri(view_);
    return u != nullptr ? u : "";
  }
  bool positions_supported() const override {
    // Wayland gives a client no say over where its windows go.
    GdkDisplay* display = gtk_widget_get_display(window_);
    return std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkWaylandDisplay";
  }

  // A point outside every monitor gets the nearest one, so a position on a screen that has been
  // unplugged still yields an area. The work area leaves out panels and docks; an empty one counts
  // as no answer.
  std::optional<ScreenArea> work_area_at(int x, int y) const override {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor =
        display != nullptr ? gdk_display_get_monitor_at_point(display, x, y) : nullptr;
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return ScreenArea{area.x, area.y, area.width, area.height};
  }

  void load_uri(const std::string& uri) override {
    // A load after release_page comes here again and gets a new ephemeral context, so no website
    // data of the former page is carried over.
    if (view_ == nullptr) create_view();
    webkit_web_view_load_uri(view_, uri.c_str());
  }
  bool has_page() const override { return view_ != nullptr; }
  void release_page() override {
    if (view_ == nullptr) return;
    // The window holds the view's only reference besides ours: destroying it ends the view, and
    // the context's last reference ends the engine's processes.
    gtk_widget_destroy(GTK_WIDGET(view_));
    view_ = nullptr;
    drop_view_references();
  }
  // Takes the same path as the window's close button: a delete-event that on_delete hands to the
  // handlers, which can cancel it.
  void request_close() override { gtk_window_close(GTK_WINDOW(window_)); }
  // Handlers stay for the life of the window object. None may be added from within a handler:
  // dispatch is then walking this vector, and push_back may move its elements.
  void add_event_handler(std::function<bool(WindowEvent)> handler) override {
    handlers_.push_back(std::move(handler));
  }

  void run_script(std::string body, std::function<void(Result<std::string>)> done) override {
    // With no page `done` runs before this method returns, otherwise later from the main loop;
    // callers have to cope with both.
    if (view_ == nullptr) return done(err(ClientError(kNoPageText)));
    // The slot is on the heap because the answer comes after this call has ended; on_script_done
    // takes it over and frees it. The text is the body of a function, so a value reaches `done`
    // through `return`: `return 1 + 1;` gives `2`. The -1 says that the text ends at its null
    // character.
    auto* slot = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_script_done, slot);
  }

  void snapshot(std::filesystem::path png, std::function<void(Status<>)> done) override {
    if (view_ == nullptr) return done(err(ClientError(kNoPageText)));
    auto* job = new SnapshotJob{std::move(png), std::move(done)};
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot_done, job);
  }

 private:
  struct SnapshotJob {
    std::filesystem::path png;
    std::function<void(Status<>)> done;
  };

  // GDK wants channels from 0 to 1; the divisor is a double, so 51 becomes 0.2 and not 0. Alpha is
  // fixed at 1.0, fully opaque.
  GdkRGBA background_rgba() const {
    return GdkRGBA{options_.background.red / 255.0, options_.background.green / 255.0,
                   options_.background.blue / 255.0, 1.0};
  }

  // The pointers are cleared so that a second call, such as the destructor's after release_page,
  // releases nothing twice.
  void drop_view_references() {
    if (content_ != nullptr) g_object_unref(content_);
    if (context_ != nullptr) g_object_unref(context_);
    content_ = nullptr;
    context_ = nullptr;
  }

  void paint_window_background(const GdkRGBA& color) {
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* rgba = gdk_rgba_to_string(&color);
    const std::string rule = std::string("window { background-color: ") + rgba + "; }";
    g_free(rgba);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    // The provider joins this window's own style context, so the rule does not reach other
    // windows. The context keeps a reference, so ours can be released.
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  bool dispatch(WindowEvent event) {
    bool cancel = false;
    // The handler comes first in the expression: with `cancel || handler(event)` the handlers
    // after the first cancelling one would be skipped. Results of true, then false, run both and
    // give true.
    for (auto& handler : handlers_) cancel = handler(event) || cancel;
    return cancel;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    // Without a handler that keeps it, the window must still never be destroyed under the
    // program, so a close that nobody cancels only hides it.
    auto* w = static_cast<WebKitWindow*>(self);
    if (!w->dispatch(WindowEvent::close_requested)) gtk_widget_hide(w->window_);
    // TRUE stops GTK's default handling of the event, which is to destroy the window.
    return TRUE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    static_cast<WebKitWindow*>(self)->dispatch(WindowEvent::geometry_changed);
    return FALSE;
  }
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* w = static_cast<WebKitWindow*>(self);
    // Stored before the handlers run, so that one that calls geometry sees the new state.
    w->state_ = event->new_window_state;
    w->dispatch(WindowEvent::geometry_changed);
    return FALSE;
  }
  static void on_shown(GtkWidget*, gpointer self) {
    static_cast<WebKitWindow*>(self)->dispatch(WindowEvent::shown);
  }
  static void on_hidden(GtkWidget*, gpointer self) {
    static_cast<WebKitWindow*>(self)->dispatch(WindowEvent::hidden);
  }
  static void on_active_changed(GObject*, GParamSpec*, gpointer self) {
    // Focus is one of the fields of WindowGeometry, so gaining or losing it is reported as a
    // geometry change.
    static_cast<WebKitWindow*>(self)->dispatch(WindowEvent::geometry_changed);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<WebKitWindow*>(self);
    // A string is taken as it stands, while another value is passed as JSON: 'hi' arrives as hi,
    // without quotes, and {a: 1} as {"a":1}. A null text gives an empty message.
    gchar* text =
        jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    // Shared because std::function needs a copyable callable. When the last copy goes without an
    // answer, the slot's destructor answers for it. The TRUE returned below tells WebKit that the
    // reply is taken care of, now or later.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    if (!w->options_.on_message) {
      pending->answer(ScriptAnswer(err(std::string("the page channel is closed"))));
      return TRUE;
    }
    const ScriptSender sender{w->options_.label, w->uri()};
    w->options_.on_message(std::move(message), sender,
                           [pending](ScriptAnswer answer) { pending->answer(answer); });
    return TRUE;
  }

  NavigationDecision decide(const char* uri, bool link_clicked) const {
    if (!options_.navigation_policy) return NavigationDecision::allow;
    return options_.navigation_policy(uri != nullptr ? uri : "", link_clicked);
  }

  // Hands an address to the user's browser: xdg-open found on PATH, the address its one
  // argument, no shell in between.
  static void open_externally(const char* uri) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri), nullptr};
    GError* error = nullptr;
    // The helper is not waited for, and GLib reaps it because no do-not-reap flag is given. A
    // failure to start it is dropped, and the navigation is ignored all the same.
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, nullptr, &error)) {
      g_error_free(error);
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: the default handling
    }
    auto* w = static_cast<WebKitWindow*>(self);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only the user's own click counts: a script's a.click() is a link click too, but no
    // gesture of the user's.
    const bool link_clicked = webkit_navigation_action_get_navigation_type(action) ==
                                  WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                              webkit_navigation_action_is_user_gesture(action);
    switch (w->decide(uri, link_clicked)) {
      case NavigationDecision::allow:
        // An allowed new-window request is ignored as well, so a link that asks for a window of
        // its own opens nothing and leaves the current page in place.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          webkit_policy_decision_ignore(decision);
        } else {
          webkit_policy_decision_use(decision);
        }
        break;
      case NavigationDecision::open_externally:
        open_externally(uri);
        webkit_policy_decision_ignore(decision);
        break;
      case NavigationDecision::refuse:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    // A copy is walked because webkit_context_menu_remove changes the menu's own list. It is
    // shallow, so g_list_free releases the links and leaves the entries to the menu.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* item = items; item != nullptr; item = item->next) {
      auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
      switch (webkit_context_menu_item_get_stock_action(entry)) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
          break;
        default:
          webkit_context_menu_remove(menu, entry);
      }
    }
    g_list_free(items);
    // TRUE keeps the menu from opening: with no entry left there would be just an empty box.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* w = static_cast<WebKitWindow*>(self);
    SchemeResponse response =
        w->options_.scheme_handler(webkit_uri_scheme_request_get_uri(request));
    // g_bytes_new copies the body, since `response` ends with this call while WebKit may still
    // read the stream.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* out =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(out, static_cast<guint>(response.status), nullptr);
    if (!response.content_type.empty()) {
      webkit_uri_scheme_response_set_content_type(out, response.content_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, out);
    g_object_unref(out);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the slot from run_script, so it is freed on each way out. The window object is
    // not touched here.
    std::unique_ptr<std::function<void(Result<std::string>)>> done(
        static_cast<std::function<void(Result<std::string>)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value == nullptr) {
      std::string text = error != nullptr ? error->message : "the script failed";
      if (error != nullptr) g_error_free(error);
      (*done)(err(ClientError(std::move(text))));
      return;
    }
    // Undefined has no JSON form, so a body without a `return` reports null.
    std::string json = "null";
    if (!jsc_value_is_undefined(value)) {
      gchar* text = jsc_value_to_json(value, 0);
      if (text != nullptr) json = text;
      g_free(text);
    }
    g_object_unref(value);
    (*done)(std::move(json));
  }

  static void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Owning the job here frees it on each path, after its `done` has been called with the
    // outcome.
    std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (surface == nullptr) {
      std::string text = error != nullptr ? error->message : "the snapshot failed";
      if (error != nullptr) g_error_free(error);
      job->done(err(ClientError(std::move(text))));
      return;
    }
    const cairo_status_t status = cairo_surface_write_to_png(surface, job->png.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      job->done(
          err(ClientError(std::string("write the snapshot: ") + cairo_status_to_string(status))));
      return;
    }
    job->done({});
  }

  WindowOptions options_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  std::vector<std::function<bool(WindowEvent)>> handlers_;
};

}  // namespace

Result<std::unique_ptr<AppWindow>> make_webkit_window(WindowOptions options) {
  auto window = std::make_unique<WebKitWindow>(std::move(options));
  // On failure the window object is destroyed by the return, and the caller gets the error alone.
  if (auto built = window->build(); !built) return err(std::move(built).error());
  return std::unique_ptr<AppWindow>(std::move(window));
}

}  // namespace velmor::platform::desktop
