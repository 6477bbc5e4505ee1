// The tools' dialogs.
#include "cmd/quorvel-display/viewer/tools.h"

void quorvel_show_dialog(GtkWidget *dialog) {
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void quorvel_close_tool_windows(GtkWidget *main_window) {
  // The list is ours, its windows are not: each is held while the walk
  // destroys some of them.
  GList *toplevels = gtk_window_list_toplevels();
  g_list_foreach(
      toplevels, [](gpointer window, gpointer) { g_object_ref(window); }, nullptr);
  for (GList *l = toplevels; l != nullptr; l = l->next) {
    GtkWindow *window = GTK_WINDOW(l->data);
    // Only the tools' own: GTK keeps windows of its own there too (a
    // tooltip's), and the file chooser is its action's to end, through the
    // Share button that goes first.
    if (gtk_window_get_transient_for(window) != GTK_WINDOW(main_window) ||
        !(GTK_IS_DIALOG(window) || GTK_IS_SHORTCUTS_WINDOW(window)) ||
        GTK_IS_FILE_CHOOSER_DIALOG(window)) {
      continue;
    }
    if (GTK_IS_ABOUT_DIALOG(window)) {
      gtk_widget_hide(GTK_WIDGET(window));
    } else {
      gtk_widget_destroy(GTK_WIDGET(window));
    }
  }
  g_list_free_full(toplevels, g_object_unref);
}
