// The tools' dialogs.
#include "cmd/quorvel-display/viewer/tools.h"

void quorvel_show_dialog(GtkWidget *dialog) {
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}
