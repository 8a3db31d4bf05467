/*
 * Builds a GTK menu and shows it behind an AppIndicator tray icon. make_tray_menu comes first:
 * each item carries its id and reports its activation to the menu object, whose on_item stays
 * empty until make_tray_icon fills it. The icon then takes the menu over, so dropping the icon
 * ends both. An icon image that cannot be written does not stop the icon from being made.
 */
#include "ayatana_tray_linux.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>

#include "velmor/platform/temp_file.hpp"

namespace velmor::platform::desktop {
namespace {

class GtkTrayMenu final : public TrayMenu {
 public:
  explicit GtkTrayMenu(GtkWidget* menu) : menu_(menu) { g_object_ref_sink(menu_); }
  // Destroying the menu first ends its items, and with them the signal connections that hold a
  // pointer to this object; the unref then gives back the reference taken in the constructor.
  ~GtkTrayMenu() override {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  GtkTrayMenu(const GtkTrayMenu&) = delete;
  GtkTrayMenu& operator=(const GtkTrayMenu&) = delete;

  GtkWidget* widget() const { return menu_; }
  // Where the items' clicks go; set by the icon that shows the menu.
  std::function<void(std::string_view)> on_item;

 private:
  GtkWidget* menu_;
};

void item_activated(GtkMenuItem* item, gpointer data) {
  auto* menu = static_cast<GtkTrayMenu*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmor-item-id"));
  if (menu->on_item && id != nullptr) menu->on_item(id);
}

class AyatanaTrayIcon final : public TrayIcon {
 public:
  AyatanaTrayIcon(AppIndicator* indicator, std::unique_ptr<TrayMenu> menu)
      : indicator_(indicator), menu_(std::move(menu)) {}
  // The body runs before menu_ is destroyed, so the indicator goes while the menu it shows is
  // still alive.
  ~AyatanaTrayIcon() override { g_object_unref(indicator_); }
  AyatanaTrayIcon(const AyatanaTrayIcon&) = delete;
  AyatanaTrayIcon& operator=(const AyatanaTrayIcon&) = delete;

 private:
  AppIndicator* indicator_;
  std::unique_ptr<TrayMenu> menu_;
};

// The tray host reads the icon from a file; it is written atomically into the private folder.
std::optional<std::filesystem::path> write_icon(const TrayIconOptions& options) {
  if (!options.icon_png || options.icon_folder.empty()) return std::nullopt;
  auto temp = TempFile::create_in(options.icon_folder);
  if (!temp) return std::nullopt;
  const std::filesystem::path file = options.icon_folder / (options.id + ".png");
  // Both calls yield something truthy on failure; the file gets its final name once the bytes are
  // all written.
  if (temp->write_all(*options.icon_png) || temp->persist(file)) return std::nullopt;
  return file;
}

}  // namespace

Result<std::unique_ptr<TrayMenu>> make_tray_menu(std::vector<TrayMenuItem> items) {
  GtkWidget* widget = gtk_menu_new();
  if (widget == nullptr) return err(ClientError("the tray menu cannot be created"));
  auto menu = std::make_unique<GtkTrayMenu>(widget);
  for (const auto& entry : items) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    if (item == nullptr)
      return err(ClientError("the tray menu item " + entry.id + " cannot be created"));
    // The id is copied because `items` ends with this call; g_free releases the copy when the item
    // goes.
    g_object_set_data_full(G_OBJECT(item), "velmor-item-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(item_activated), menu.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
    gtk_widget_show(item);
  }
  return std::unique_ptr<TrayMenu>(std::move(menu));
}

Result<std::unique_ptr<TrayIcon>> make_tray_icon(TrayIconOptions options,
                                                 std::unique_ptr<TrayMenu> menu) {
  // The cast also yields null for a null menu, so both cases end here before anything is written.
  auto* gtk_menu = dynamic_cast<GtkTrayMenu*>(menu.get());
  if (gtk_menu == nullptr) return err(ClientError("the tray icon needs a menu of this toolkit"));
  const auto icon = write_icon(options);
  AppIndicator* indicator = app_indicator_new(options.id.c_str(), icon ? icon->c_str() : "",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return err(ClientError("the tray icon cannot be created"));
  app_indicator_set_title(indicator, options.tooltip.c_str());
  // A new indicator starts passive, which hides it.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  gtk_menu->on_item = std::move(options.on_item);
  app_indicator_set_menu(indicator, GTK_MENU(gtk_menu->widget()));
  return std::unique_ptr<TrayIcon>(std::make_unique<AyatanaTrayIcon>(indicator, std::move(menu)));
}

}  // namespace velmor::platform::desktop
