// velmor-clipboard-text: prints the text of the CLIPBOARD selection of the display in DISPLAY,
// as another application pasting it would get it. Exit status 0 with the text, 1 when the
// selection holds no text, 2 when the display cannot be opened.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (text == nullptr) return 1;
  std::fputs(text, stdout);
  g_free(text);
  return 0;
}
