// The header bar's Share action: hands one host file to the Windows guests
// through the product's portal program and reports where the guests find it.
#include <gtk/gtk.h>

#include "cmd/quorvel-display/viewer/viewer_internal.h"

static const char kPortalProgram[] = "quorvel-portal";
// Where the guests find shared files when the portal does not name the place.
static const char kDefaultGuestPath[] = "H:\\Doc\\";

// Withdraws the chooser when the main window goes, so that a viewer that ends
// meanwhile (its session closed) does not leave a chooser behind that keeps the
// process running.
static void on_share_parent_destroy(GtkWidget *main_window, GtkNativeDialog *chooser) {
  (void)main_window;
  gtk_native_dialog_hide(chooser);
}

// Asks for the file to share. Returns its local path, or NULL when the user
// chose nothing or the main window was destroyed while the chooser ran.
static char *quorvel_choose_file_to_share(GtkWidget *main_window) {
  g_autoptr(GtkFileChooserNative) chooser =
      gtk_file_chooser_native_new("Share File with Windows VM", GTK_WINDOW(main_window),
                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Share", "_Cancel");
  // The handler goes with the chooser, so it never outlives it.
  g_signal_connect_object(main_window, "destroy", G_CALLBACK(on_share_parent_destroy), chooser,
                          G_CONNECT_DEFAULT);

  g_object_add_weak_pointer(G_OBJECT(main_window), reinterpret_cast<gpointer *>(&main_window));
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  if (main_window == nullptr) return nullptr;
  g_object_remove_weak_pointer(G_OBJECT(main_window), reinterpret_cast<gpointer *>(&main_window));

  if (response != GTK_RESPONSE_ACCEPT) return nullptr;
  return gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
}

// The portal's standard output, trimmed, or the default place when it printed
// nothing but white space. Made valid UTF-8 because a label must not be given
// anything else.
static char *quorvel_guest_path(const char *portal_output) {
  if (portal_output == nullptr) return g_strdup(kDefaultGuestPath);
  g_autofree char *trimmed = g_strdup(portal_output);
  g_strchomp(g_strchug(trimmed));
  if (*trimmed == '\0') return g_strdup(kDefaultGuestPath);
  return g_utf8_make_valid(trimmed, -1);
}

void on_share_clicked(GtkButton *button, ViewerState *state) {
  (void)button;
  if (state == nullptr || state->main_window == nullptr) return;
  // The state may be freed while the chooser runs; from here on only the main
  // window is used, and only while it still exists.
  GtkWidget *main_window = state->main_window;

  g_autofree char *path = quorvel_choose_file_to_share(main_window);
  if (path == nullptr) return;

  // The path is one argument of its own and no shell is involved, so no file
  // name can change what runs.
  const char *argv[] = {kPortalProgram, "share", path, nullptr};
  g_autofree char *portal_out = nullptr;
  g_autofree char *portal_err = nullptr;
  gint wait_status = 0;
  g_autoptr(GError) error = nullptr;
  const gboolean launched =
      g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                   nullptr, &portal_out, &portal_err, &wait_status, &error);

  GtkMessageType type = GTK_MESSAGE_ERROR;
  const char *primary = nullptr;
  g_autofree char *secondary = nullptr;
  if (!launched) {
    primary = "Failed to launch quorvel-portal";
    if (error != nullptr) secondary = g_strdup(error->message);
  } else if (wait_status != 0) {
    primary = "Failed to share file";
    if (portal_err != nullptr && *portal_err != '\0') {
      secondary = g_utf8_make_valid(portal_err, -1);
    }
  } else {
    type = GTK_MESSAGE_INFO;
    primary = "File shared successfully";
    g_autofree char *guest_path = quorvel_guest_path(portal_out);
    secondary = g_strdup_printf("The file is now available at %s in Windows VMs.", guest_path);
  }

  GtkWidget *dialog = gtk_message_dialog_new(
      GTK_WINDOW(main_window),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_OK, "%s", primary);
  if (secondary != nullptr) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary);
  }
  quorvel_run_dialog(dialog);
}
