// The header bar's Files action: lists the files shared with the guests, as
// the product's per-user service keeps them, and withdraws single shares.
//
// The service's answers come through the main loop, so that the guest's
// display stays live while the service takes its time, up to 5 s a call.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "cmd/quorvel-display/viewer/tools.h"
#include "internal/common/gref.h"

namespace {

constexpr char kUserServiceName[] = "io.lumbrix.Quorvel.User";
constexpr char kUserServicePath[] = "/io/lumbrix/Quorvel/User";
constexpr char kUserServiceInterface[] = "io.lumbrix.Quorvel.User";
constexpr int kUserServiceTimeoutMs = 5000;
// Object data on each Unshare button: its row's document id, owned.
constexpr char kDocIdKey[] = "quorvel-doc-id";
// Object data on the widget a ListSharedFiles call belongs to, while the call
// is pending: a second click meanwhile is ignored, so one click gives one
// dialog.
constexpr char kListingKey[] = "quorvel-files-listing";

struct ServiceCall;
// What a call does with its outcome: the reply, or the error. The call's
// `bus` tells whether the error came from getting the session bus or from the
// call itself.
using ServiceCallDone = void (*)(ServiceCall &call, GVariant *reply, const GError *error);

// One call to the per-user service, from asking for the session bus to the
// reply. It belongs to a widget, its anchor: once the anchor is destroyed
// (the viewer that owned it has ended), the call is canceled and its outcome
// dropped, so nothing of the ended viewer is touched. Each call takes its own
// reference to the process's shared session-bus connection and lets go of it
// when it ends: the viewer keeps no connection of its own.
struct ServiceCall {
  ServiceCall(GtkWidget *anchor, const char *method, GVariant *parameters,
              const GVariantType *reply_type, ServiceCallDone done);
  ~ServiceCall();
  ServiceCall(const ServiceCall &) = delete;
  ServiceCall &operator=(const ServiceCall &) = delete;

  const char *method;
  qd::GRef<GVariant> parameters;   // NULL for none
  const GVariantType *reply_type;  // NULL when any reply will do
  ServiceCallDone done;
  qd::GRef<GCancellable> cancellable = qd::AdoptGRef(g_cancellable_new());
  // NULL once destroyed (a weak reference).
  GtkWidget *anchor;
  // The session bus, once the call has it.
  qd::GRef<GDBusConnection> bus;
  // The pending limit on getting the bus (a main-loop source id), or 0.
  guint connect_limit = 0;
  bool connect_timed_out = false;

  // A ListSharedFiles call's: the window that gets the dialog, and the state
  // that the rows' handlers get. Borrowed: both live at least as long as the
  // anchor.
  GtkWidget *main_window = nullptr;
  ViewerState *state = nullptr;

  // An UnshareFile call's: the document id, and its row's button, a weak
  // pointer, NULL once the row or the dialog is gone.
  std::string doc_id;
  GtkWidget *button = nullptr;
};

void on_service_anchor_gone(gpointer data, GObject *) {
  auto *call = static_cast<ServiceCall *>(data);
  call->anchor = nullptr;
  // The outcome follows from the main loop, and is dropped.
  g_cancellable_cancel(call->cancellable.get());
}

ServiceCall::ServiceCall(GtkWidget *anchor, const char *method, GVariant *parameters,
                         const GVariantType *reply_type, ServiceCallDone done)
    : method(method), parameters(parameters), reply_type(reply_type), done(done), anchor(anchor) {
  g_object_weak_ref(G_OBJECT(anchor), on_service_anchor_gone, this);
}

ServiceCall::~ServiceCall() {
  g_clear_handle_id(&connect_limit, g_source_remove);
  if (anchor != nullptr) g_object_weak_unref(G_OBJECT(anchor), on_service_anchor_gone, this);
  if (button != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(button), reinterpret_cast<gpointer *>(&button));
  }
}

void quorvel_end_service_call(std::unique_ptr<ServiceCall> call, GVariant *reply,
                              const GError *error) {
  // A viewer that has ended is told nothing.
  if (call->anchor == nullptr) return;
  call->done(*call, reply, error);
}

void on_service_reply(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<ServiceCall> call(static_cast<ServiceCall *>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  quorvel_end_service_call(std::move(call), reply, error);
}

void on_service_bus(GObject *, GAsyncResult *result, gpointer data) {
  std::unique_ptr<ServiceCall> call(static_cast<ServiceCall *>(data));
  g_clear_handle_id(&call->connect_limit, g_source_remove);
  g_autoptr(GError) error = nullptr;
  call->bus = qd::AdoptGRef(g_bus_get_finish(result, &error));
  if (call->connect_timed_out) {
    // Also when the bus came just as the limit passed: the cancellable is
    // spent.
    call->bus.reset();
    g_clear_error(&error);
    // Worded as GDBus words a call's time-out.
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
  }
  if (!call->bus) {
    quorvel_end_service_call(std::move(call), nullptr, error);
    return;
  }
  if (call->anchor == nullptr) return;

  ServiceCall *pending = call.release();
  g_dbus_connection_call(pending->bus.get(), kUserServiceName, kUserServicePath,
                         kUserServiceInterface, pending->method, pending->parameters.get(),
                         pending->reply_type, G_DBUS_CALL_FLAGS_NONE, kUserServiceTimeoutMs,
                         pending->cancellable.get(), on_service_reply, pending);
}

gboolean on_service_connect_limit(gpointer data) {
  auto *call = static_cast<ServiceCall *>(data);
  call->connect_limit = 0;
  call->connect_timed_out = true;
  g_cancellable_cancel(call->cancellable.get());
  return G_SOURCE_REMOVE;
}

// Sends the call; it owns itself from here until its outcome.
void quorvel_start_service_call(std::unique_ptr<ServiceCall> call) {
  ServiceCall *pending = call.release();
  // Getting the bus has no time limit of its own, and a bus that accepts the
  // connection and never answers would leave the call pending for good; it
  // gets the same limit as the call.
  pending->connect_limit = g_timeout_add(kUserServiceTimeoutMs, on_service_connect_limit, pending);
  g_bus_get(G_BUS_TYPE_SESSION, pending->cancellable.get(), on_service_bus, pending);
}

// What a person reads of a failed call: the remote error's own message,
// without GDBus's "GDBus.Error:<name>: " in front, or the error's name when
// the reply carried no message; any other error's message as it is.
char *quorvel_call_error_text(const GError *error) {
  g_autoptr(GError) stripped = g_error_copy(error);
  g_dbus_error_strip_remote_error(stripped);
  if (stripped->message[0] == '\0' && g_dbus_error_is_remote_error(error)) {
    return g_dbus_error_get_remote_error(error);
  }
  return g_strdup(stripped->message);
}

void quorvel_show_list_error(GtkWidget *main_window, const GError *error) {
  GtkWidget *dialog = gtk_message_dialog_new(
      GTK_WINDOW(main_window),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", "Failed to list shared files");
  if (error != nullptr) {
    g_autofree char *text = quorvel_call_error_text(error);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text);
  }
  quorvel_show_dialog(dialog);
}

GtkWidget *quorvel_shared_file_row(const char *doc_id, const char *name, const char *detail,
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
  // The handler never reads the state: a host's window, and with it this
  // dialog, can outlive the viewer that filled it.
  g_signal_connect(unshare, "clicked", G_CALLBACK(on_unshare_clicked), state);
  gtk_box_pack_end(GTK_BOX(row_box), unshare, FALSE, FALSE, 0);
  return row_box;
}

// The Shared Files dialog over the service's list, shown without waiting for
// the answer: the call's outcome must not hold up the main loop in a nested
// one.
void quorvel_show_shared_files(GtkWidget *main_window, ViewerState *state, GVariant *reply) {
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
  quorvel_show_dialog(dialog);
}

void on_list_done(ServiceCall &call, GVariant *reply, const GError *error) {
  g_object_set_data(G_OBJECT(call.anchor), kListingKey, nullptr);
  if (reply == nullptr) {
    quorvel_show_list_error(call.main_window, error);
    return;
  }
  quorvel_show_shared_files(call.main_window, call.state, reply);
}

void on_unshare_done(ServiceCall &call, GVariant *reply, const GError *error) {
  if (!call.bus) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to connect to session bus: %s",
          error != nullptr ? error->message : "unknown");
  } else if (reply == nullptr) {
    g_autofree char *text = quorvel_call_error_text(error);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "UnshareFile failed for %s: %s", call.doc_id.c_str(), text);
  }
  // The dialog closed meanwhile: no row is left to change.
  if (call.button == nullptr) return;
  if (reply == nullptr) {
    gtk_widget_set_sensitive(call.button, TRUE);
    return;
  }
  // The button sits in the row box, which the list box wrapped in a list row.
  GtkWidget *row_box = gtk_widget_get_parent(call.button);
  GtkWidget *row = row_box != nullptr ? gtk_widget_get_parent(row_box) : nullptr;
  if (GTK_IS_LIST_BOX_ROW(row)) gtk_widget_destroy(row);
}

// The window that a row's dialog belongs to, whose end is the viewer's: the
// Unshare call ends with it, not with the dialog, so that its outcome is still
// logged when the dialog is closed first. The button itself when it is not in
// such a dialog.
GtkWidget *quorvel_unshare_anchor(GtkWidget *button) {
  GtkWidget *toplevel = gtk_widget_get_toplevel(button);
  GtkWindow *parent =
      GTK_IS_WINDOW(toplevel) ? gtk_window_get_transient_for(GTK_WINDOW(toplevel)) : nullptr;
  return parent != nullptr ? GTK_WIDGET(parent) : button;
}

}  // namespace

void on_files_clicked(GtkButton *button, ViewerState *state) {
  if (state == nullptr || state->main_window == nullptr) return;
  // The call belongs to the Files button, which goes when the viewer lets go
  // of its window, also of a host's window that stays; without a button, to
  // the main window.
  GtkWidget *anchor = button != nullptr ? GTK_WIDGET(button) : state->main_window;
  if (g_object_get_data(G_OBJECT(anchor), kListingKey) != nullptr) return;

  auto call = std::make_unique<ServiceCall>(anchor, "ListSharedFiles", nullptr,
                                            G_VARIANT_TYPE("(a(sss))"), on_list_done);
  call->main_window = state->main_window;
  call->state = state;
  g_object_set_data(G_OBJECT(anchor), kListingKey, GINT_TO_POINTER(TRUE));
  quorvel_start_service_call(std::move(call));
}

void on_unshare_clicked(GtkButton *button, ViewerState *state) {
  (void)state;
  const char *doc_id = static_cast<const char *>(g_object_get_data(G_OBJECT(button), kDocIdKey));
  if (doc_id == nullptr) return;

  GtkWidget *widget = GTK_WIDGET(button);
  auto call = std::make_unique<ServiceCall>(quorvel_unshare_anchor(widget), "UnshareFile",
                                            g_variant_new("(s)", doc_id), nullptr, on_unshare_done);
  call->doc_id = doc_id;
  call->button = widget;
  g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer *>(&call->button));
  // One call per row at a time; the button comes back if the call fails.
  gtk_widget_set_sensitive(widget, FALSE);
  quorvel_start_service_call(std::move(call));
}
