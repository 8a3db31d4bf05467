// The tray icon as a StatusNotifier host sees it, on a private bus with a fake watcher: its id,
// its title, its two-item menu, and what clicking the items does.
#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "velmor/testing/status_notifier_watcher.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Takes over the caller's reference and releases it. Null and other types become marker texts, so
// a missing property shows up as a plain mismatch in the test.
std::string string_of(GVariant* value) {
  if (value == nullptr) return "<none>";
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "<not a string>";
  g_variant_unref(value);
  return text;
}

struct MenuEntry {
  int id;
  std::string label;
  std::string type;
};

// The top level of a dbusmenu layout: (u (ia{sv}av)).
std::vector<MenuEntry> top_level(GVariant* layout) {
  std::vector<MenuEntry> entries;
  // Child 0 of the layout is its revision number; child 1 is the root item, whose own child 2 is
  // the array of its children.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child sits in a variant of its own, which has to be unwrapped before its id and
    // properties can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &entry.id);
    props = g_variant_get_child_value(child, 1);
    // "&s" only borrows the text from `props`, so it is copied into the entry before `props` is
    // released. A missing property leaves the field empty.
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return entries;
}

// The bus and the watcher are made before the program starts, so that the icon has somewhere to
// register.
TEST(Tray, RegistersWithItsIdAndTitleAndItsTwoItemsShowAndQuit) {
  ShellSession session;
  PrivateSessionBus bus;
  FakeStatusNotifierWatcher watcher(bus.address());
  AppProcess app(session, {"--background"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});

  const auto item = watcher.wait_for_item(30s);
  ASSERT_TRUE(item);
  const char* kItem = "org.kde.StatusNotifierItem";
  EXPECT_EQ(string_of(watcher.property(*item, kItem, "Id")), "velmor-background");
  EXPECT_EQ(string_of(watcher.property(*item, kItem, "Title")),
            "Velmorix \u2014 memory continuity");
  const std::string menu = string_of(watcher.property(*item, kItem, "Menu"));

  // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
  // every property.
  GVariant* layout = watcher.call(item->bus_name, menu, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  const auto entries = top_level(layout);
  g_variant_unref(layout);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Open Velmorix");
  EXPECT_EQ(entries[1].label, "Quit Velmorix");
  for (const auto& e : entries) EXPECT_NE(e.type, "separator");

  app.wait_set_up();
  // Checked before the first click, so that the window showing later is the click's doing.
  ASSERT_FALSE(app.window()["visible"]);
  // A null reply is tolerated, since the checks below look at what the click did, not at its
  // answer.
  auto click = [&](int id) {
    GVariant* reply =
        watcher.call(item->bus_name, menu, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply != nullptr) g_variant_unref(reply);
  };
  click(entries[0].id);
  // `window_until` also returns its last answer when the time runs out, so the condition is tested
  // again on the result.
  EXPECT_TRUE(shown_and_focused(app.window_until(shown_and_focused)));
  click(entries[1].id);
  const ExitResult exit = app.wait_exit();
  EXPECT_EQ(exit.exit_code, 0) << exit.err;
}

}  // namespace
}  // namespace velmor::testing
