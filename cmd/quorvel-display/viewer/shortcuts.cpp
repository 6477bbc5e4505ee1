// The keyboard-shortcuts window and the About dialog.
#include "cmd/quorvel-display/viewer/tools.h"

namespace {

struct Shortcut {
  // Written in GTK's accelerator syntax, which the shortcuts window parses to draw the keys:
  // "<Control><Alt>q" shows as Ctrl+Alt+Q.
  const char *accelerator;
  const char *title;
};

// These only describe keys; the grab sequence and on_key_press handle them.
constexpr Shortcut kShortcuts[] = {
    {"<Control><Alt>q", "Release cursor and close viewer"},
    {"F11", "Toggle fullscreen"},
    {"<Control><Alt>Return", "Toggle fullscreen"},
    {"<Control>q", "Close window"},
    {"<Control>question", "Keyboard shortcuts"},
};

// Without a run the result is NULL, which GTK takes as no parent, so the window still opens, just
// not tied to another.
GtkWindow *parent_of(ViewerState *state) {
  return state != nullptr ? GTK_WINDOW(state->main_window) : nullptr;
}

}  // namespace

void on_shortcuts_activate(GtkWidget *, ViewerState *state) {
  // GTK itself holds a toplevel window, so no reference is kept or released here; it goes when
  // closed or with its parent.
  GtkWidget *window =
      GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_WINDOW, "modal", TRUE, "transient-for",
                              parent_of(state), "destroy-with-parent", TRUE, nullptr));
  GtkWidget *section = GTK_WIDGET(
      g_object_new(GTK_TYPE_SHORTCUTS_SECTION, "section-name", "viewer", "visible", TRUE, nullptr));
  GtkWidget *group = GTK_WIDGET(
      g_object_new(GTK_TYPE_SHORTCUTS_GROUP, "title", "Viewer", "visible", TRUE, nullptr));
  for (const Shortcut &shortcut : kShortcuts) {
    GtkWidget *item =
        GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_SHORTCUT, "accelerator", shortcut.accelerator,
                                "title", shortcut.title, "visible", TRUE, nullptr));
    // The container takes over the new item's floating reference, so nothing needs freeing.
    gtk_container_add(GTK_CONTAINER(group), item);
  }
  gtk_container_add(GTK_CONTAINER(section), group);
  gtk_container_add(GTK_CONTAINER(window), section);
  gtk_widget_show_all(window);
}

void on_about_activate(GtkWidget *, ViewerState *state) {
  // GTK keeps this dialog with its parent and presents the same one again on a later call, instead
  // of building a second.
  gtk_show_about_dialog(parent_of(state), "program-name", "Quorvel Display", "logo-icon-name",
                        "io.lumbrix.Quorvel", "comments",
                        "SPICE display viewer for Quorvel virtual machines.", nullptr);
}
