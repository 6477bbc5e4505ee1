// The header bar's Files action: lists the files shared with the guests, as
// the product's per-user service keeps them, and withdraws single shares.
#include <gtk/gtk.h>

#include "cmd/quorvel-display/viewer/tools.h"

static const char kUserServiceName[] = "io.lumbrix.Quorvel.User";
static const char kUserServicePath[] = "/io/lumbrix/Quorvel/User";
static const char kUserServiceInterface[] = "io.lumbrix.Quorvel.User";
static const int kUserServiceTimeoutMs = 5000;
// Object data on each Unshare button: its row's document id, owned.
static const char kDocIdKey[] = "quorvel-doc-id";

// What a person reads of a failed call: the remote error's own message,
// without GDBus's "GDBus.Error:<name>: " in front, or the error's name when
// the reply carried no message; any other error's message as it is.
static char *quorvel_call_error_text(const GError *error) {
  g_autoptr(GError) stripped = g_error_copy(error);
  g_dbus_error_strip_remote_error(stripped);
  if (stripped->message[0] == '\0' && g_dbus_error_is_remote_error(error)) {
    return g_dbus_error_get_remote_error(error);
  }
  return g_strdup(stripped->message);
}

static void quorvel_show_list_error(GtkWidget *main_window, const GError *error) {
  GtkWidget *dialog = gtk_message_dialog_new(
      GTK_WINDOW(main_window),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", "Failed to list shared files");
  if (error != nullptr) {
    g_autofree char *text = quorvel_call_error_text(error);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text);
  }
  quorvel_run_dialog(dialog);
}

// The shares as the service lists them, or NULL with `error` set.
static GVariant *quorvel_list_shared_files(GError **error) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (bus == nullptr) return nullptr;
  return g_dbus_connection_call_sync(bus, kUserServiceName, kUserServicePath, kUserServiceInterface,
                                     "ListSharedFiles", nullptr, G_VARIANT_TYPE("(a(sss))"),
                                     G_DBUS_CALL_FLAGS_NONE, kUserServiceTimeoutMs, nullptr, error);
}

static GtkWidget *quorvel_shared_file_row(const char *doc_id, const char *name, const char *detail,
                                          ViewerState *state) {
  GtkWidget *row_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_top(row_box, 6);
  gtk_widget_set_margin_bottom(row_box, 6);
  gtk_widget_set_margin_start(row_box, 8);
  gtk_widget_set_margin_end(row_box, 8);

  GtkWidget *text_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_box_pack_start(GTK_BOX(row_box), text_box, TRUE, TRUE, 0);

  GtkWidget *name_label = gtk_label_new(name);
  gtk_label_set_xalign(GTK_LABEL(name_label), 0);
  gtk_label_set_ellipsize(GTK_LABEL(name_label), PANGO_ELLIPSIZE_MIDDLE);
  g_autoptr(PangoAttrList) bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(name_label), bold);
  gtk_box_pack_start(GTK_BOX(text_box), name_label, FALSE, FALSE, 0);

  GtkWidget *detail_label = gtk_label_new(detail);
  gtk_label_set_xalign(GTK_LABEL(detail_label), 0);
  gtk_label_set_ellipsize(GTK_LABEL(detail_label), PANGO_ELLIPSIZE_MIDDLE);
  gtk_style_context_add_class(gtk_widget_get_style_context(detail_label), "dim-label");
  gtk_box_pack_start(GTK_BOX(text_box), detail_label, FALSE, FALSE, 0);

  GtkWidget *unshare = gtk_button_new_with_label("Unshare");
  gtk_widget_set_valign(unshare, GTK_ALIGN_CENTER);
  g_object_set_data_full(G_OBJECT(unshare), kDocIdKey, g_strdup(doc_id), g_free);
  // The button goes with the dialog, which goes with the main window, in the
  // same destruction that frees the state; the handler never reads the state.
  g_signal_connect(unshare, "clicked", G_CALLBACK(on_unshare_clicked), state);
  gtk_box_pack_end(GTK_BOX(row_box), unshare, FALSE, FALSE, 0);
  return row_box;
}

void on_files_clicked(GtkButton *button, ViewerState *state) {
  (void)button;
  if (state == nullptr || state->main_window == nullptr) return;
  GtkWidget *main_window = state->main_window;

  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = quorvel_list_shared_files(&error);
  if (reply == nullptr) {
    quorvel_show_list_error(main_window, error);
    return;
  }

  GtkWidget *dialog = gtk_dialog_new_with_buttons(
      "Shared Files", GTK_WINDOW(main_window),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Close",
      GTK_RESPONSE_CLOSE, nullptr);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 450, 350);

  // Held by a reference of ours: without rows it is destroyed without ever
  // getting a parent, and only dropping that reference frees it.
  g_autoptr(GtkWidget) scrolled =
      GTK_WIDGET(g_object_ref_sink(gtk_scrolled_window_new(nullptr, nullptr)));
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  GtkWidget *list_box = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list_box), GTK_SELECTION_NONE);
  gtk_container_add(GTK_CONTAINER(scrolled), list_box);

  gboolean has_rows = FALSE;
  g_autoptr(GVariantIter) shares = nullptr;
  g_variant_get(reply, "(a(sss))", &shares);
  const char *doc_id = nullptr;
  const char *name = nullptr;
  const char *detail = nullptr;
  while (g_variant_iter_next(shares, "(&s&s&s)", &doc_id, &name, &detail)) {
    if (*name == '\0') continue;
    gtk_list_box_insert(GTK_LIST_BOX(list_box),
                        quorvel_shared_file_row(doc_id, name, detail, state), -1);
    has_rows = TRUE;
  }
  g_clear_pointer(&shares, g_variant_iter_free);
  g_clear_pointer(&reply, g_variant_unref);

  GtkWidget *content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  if (has_rows) {
    gtk_box_pack_start(GTK_BOX(content), scrolled, TRUE, TRUE, 0);
  } else {
    gtk_widget_destroy(scrolled);
    GtkWidget *empty = gtk_label_new("No files currently shared.");
    gtk_widget_set_margin_top(empty, 24);
    gtk_widget_set_margin_bottom(empty, 24);
    gtk_box_pack_start(GTK_BOX(content), empty, TRUE, FALSE, 0);
  }

  gtk_widget_show_all(dialog);
  // The dialog goes with the main window, so it may be gone when the run returns.
  quorvel_run_dialog(dialog);
}

void on_unshare_clicked(GtkButton *button, ViewerState *state) {
  (void)state;
  const char *doc_id = static_cast<const char *>(g_object_get_data(G_OBJECT(button), kDocIdKey));
  if (doc_id == nullptr) return;

  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to connect to session bus: %s",
          error != nullptr ? error->message : "unknown");
    return;
  }
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus, kUserServiceName, kUserServicePath, kUserServiceInterface,
                                  "UnshareFile", g_variant_new("(s)", doc_id), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kUserServiceTimeoutMs, nullptr, &error);
  g_clear_object(&bus);
  if (reply == nullptr) {
    g_autofree char *text = quorvel_call_error_text(error);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "UnshareFile failed for %s: %s", doc_id, text);
    return;
  }

  // The button sits in the row box, which the list box wrapped in a list row.
  GtkWidget *row_box = gtk_widget_get_parent(GTK_WIDGET(button));
  GtkWidget *row = row_box != nullptr ? gtk_widget_get_parent(row_box) : nullptr;
  if (GTK_IS_LIST_BOX_ROW(row)) gtk_widget_destroy(row);
}
