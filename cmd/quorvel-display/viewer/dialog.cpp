// The tools' modal dialogs.
#include "cmd/quorvel-display/viewer/tools.h"

void quorvel_run_dialog(GtkWidget *dialog) {
  // A dialog destroyed while it runs (one that goes with its parent) clears
  // the pointer, and is not destroyed a second time.
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer *>(&dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  if (dialog == nullptr) return;
  g_object_remove_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer *>(&dialog));
  gtk_widget_destroy(dialog);
}

void quorvel_show_dialog(GtkWidget *dialog) {
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}
