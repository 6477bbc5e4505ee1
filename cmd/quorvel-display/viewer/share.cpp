// The header bar's Share action: hands one host file to the Windows guests
// through the product's portal program and reports where the guests find it.
#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "cmd/quorvel-display/viewer/tools.h"
#include "internal/common/gref.h"

static const char kPortalProgram[] = "quorvel-portal";
// Where the guests find shared files when the portal does not name the place.
static const char kDefaultGuestPath[] = "H:\\Doc\\";

guint quorvel_portal_time_limit_s = 60;

namespace {

// One run of the portal program, from its start to its outcome; the pending
// read of the program's outputs owns it. The viewer stays live meanwhile, and
// may end before the portal does.
struct PortalRun {
  PortalRun(GtkWidget *anchor, GtkWidget *main_window, qd::GRef<GSubprocess> process);
  ~PortalRun();
  PortalRun(const PortalRun &) = delete;
  PortalRun &operator=(const PortalRun &) = delete;

  qd::GRef<GSubprocess> process;
  qd::GRef<GCancellable> cancellable = qd::AdoptGRef(g_cancellable_new());
  // What the run belongs to: the Share button, which goes when the viewer
  // lets go of its window, also in a window that stays (kiosk mode). NULL
  // once it has gone, and with it the run (a weak reference).
  GtkWidget *anchor;
  // The outcome's parent; borrowed, it lives at least as long as the anchor.
  GtkWidget *main_window;
  guint time_limit = 0;  // the pending time-limit source, or 0
  bool timed_out = false;
};

}  // namespace

// Withdraws the chooser when its anchor goes, so that a viewer that ends
// meanwhile (its session closed) does not leave a chooser behind that keeps the
// process running, or covers a window that stays.
static void on_share_anchor_destroy(GtkWidget *anchor, GtkNativeDialog *chooser) {
  (void)anchor;
  gtk_native_dialog_hide(chooser);
}

// Asks for the file to share. Returns its local path, or NULL when the user
// chose nothing or the anchor was destroyed while the chooser ran.
static char *quorvel_choose_file_to_share(GtkWidget *anchor, GtkWidget *main_window) {
  g_autoptr(GtkFileChooserNative) chooser =
      gtk_file_chooser_native_new("Share File with Windows VM", GTK_WINDOW(main_window),
                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Share", "_Cancel");
  // The handler goes with the chooser, so it never outlives it.
  g_signal_connect_object(anchor, "destroy", G_CALLBACK(on_share_anchor_destroy), chooser,
                          G_CONNECT_DEFAULT);

  g_object_add_weak_pointer(G_OBJECT(anchor), reinterpret_cast<gpointer *>(&anchor));
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  if (anchor == nullptr) return nullptr;
  g_object_remove_weak_pointer(G_OBJECT(anchor), reinterpret_cast<gpointer *>(&anchor));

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

// A captured output as text, up to its first NUL byte; NULL when nothing was
// captured.
static char *quorvel_output_text(GBytes *output) {
  if (output == nullptr) return nullptr;
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(output, &size));
  return g_strndup(data, size);
}

static char *quorvel_time_limit_text(guint seconds) {
  if (seconds % 60 == 0) {
    const guint minutes = seconds / 60;
    return g_strdup_printf("%u minute%s", minutes, minutes == 1 ? "" : "s");
  }
  return g_strdup_printf("%u second%s", seconds, seconds == 1 ? "" : "s");
}

// Shows how the share ended, without waiting for the answer: the run's
// callback must not hold up the main loop in a nested one.
static void quorvel_show_share_outcome(GtkWidget *main_window, GtkMessageType type,
                                       const char *primary, const char *secondary) {
  GtkWidget *dialog = gtk_message_dialog_new(
      GTK_WINDOW(main_window),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_OK, "%s", primary);
  if (secondary != nullptr) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary);
  }
  quorvel_show_dialog(dialog);
}

// Ends the portal program and stops reading its outputs; the run's callback
// follows from the main loop.
static void quorvel_stop_portal(PortalRun &run) {
  g_subprocess_force_exit(run.process.get());
  g_cancellable_cancel(run.cancellable.get());
}

static void on_portal_anchor_gone(gpointer data, GObject *) {
  auto *run = static_cast<PortalRun *>(data);
  run->anchor = nullptr;
  run->main_window = nullptr;
  quorvel_stop_portal(*run);
}

PortalRun::PortalRun(GtkWidget *anchor, GtkWidget *main_window, qd::GRef<GSubprocess> process)
    : process(std::move(process)), anchor(anchor), main_window(main_window) {
  g_object_weak_ref(G_OBJECT(anchor), on_portal_anchor_gone, this);
}

PortalRun::~PortalRun() {
  g_clear_handle_id(&time_limit, g_source_remove);
  if (anchor != nullptr) g_object_weak_unref(G_OBJECT(anchor), on_portal_anchor_gone, this);
}

static gboolean on_portal_time_limit(gpointer data) {
  auto *run = static_cast<PortalRun *>(data);
  run->time_limit = 0;
  run->timed_out = true;
  quorvel_stop_portal(*run);
  return G_SOURCE_REMOVE;
}

static void quorvel_report_portal_run(const PortalRun &run, gboolean finished, GBytes *out,
                                      GBytes *err, const GError *error) {
  if (!finished && run.timed_out) {
    g_autofree char *limit = quorvel_time_limit_text(quorvel_portal_time_limit_s);
    g_autofree char *reason =
        g_strdup_printf("quorvel-portal did not finish within %s and was stopped.", limit);
    quorvel_show_share_outcome(run.main_window, GTK_MESSAGE_ERROR, "Failed to share file", reason);
    return;
  }
  if (!finished) {
    // Its outputs could not be read; the program was ended.
    quorvel_show_share_outcome(run.main_window, GTK_MESSAGE_ERROR, "Failed to share file",
                               error != nullptr ? error->message : nullptr);
    return;
  }
  if (g_subprocess_get_status(run.process.get()) != 0) {
    g_autofree char *portal_err = quorvel_output_text(err);
    g_autofree char *reason = nullptr;
    if (portal_err != nullptr && *portal_err != '\0') reason = g_utf8_make_valid(portal_err, -1);
    quorvel_show_share_outcome(run.main_window, GTK_MESSAGE_ERROR, "Failed to share file", reason);
    return;
  }
  g_autofree char *portal_out = quorvel_output_text(out);
  g_autofree char *guest_path = quorvel_guest_path(portal_out);
  g_autofree char *where =
      g_strdup_printf("The file is now available at %s in Windows VMs.", guest_path);
  quorvel_show_share_outcome(run.main_window, GTK_MESSAGE_INFO, "File shared successfully", where);
}

static void on_portal_done(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<PortalRun> run(static_cast<PortalRun *>(data));
  g_autoptr(GBytes) out = nullptr;
  g_autoptr(GBytes) err = nullptr;
  g_autoptr(GError) error = nullptr;
  const gboolean finished =
      g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &out, &err, &error);
  if (!finished) g_subprocess_force_exit(run->process.get());
  g_clear_handle_id(&run->time_limit, g_source_remove);

  // A viewer that has ended is told nothing.
  if (run->main_window != nullptr) quorvel_report_portal_run(*run, finished, out, err, error);
}

// Starts the portal program on `path` and reports its outcome once it has
// ended, or has been ended for taking too long.
static void quorvel_start_portal(GtkWidget *anchor, GtkWidget *main_window, const char *path) {
  // The path is one argument of its own and no shell is involved, so no file
  // name can change what runs. Standard input is the null device, and no other
  // descriptor of the viewer is passed on.
  const char *argv[] = {kPortalProgram, "share", path, nullptr};
  g_autoptr(GError) error = nullptr;
  auto process =
      qd::AdoptGRef(g_subprocess_newv(argv,
                                      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                    G_SUBPROCESS_FLAGS_STDERR_PIPE),
                                      &error));
  if (!process) {
    quorvel_show_share_outcome(main_window, GTK_MESSAGE_ERROR, "Failed to launch quorvel-portal",
                               error != nullptr ? error->message : nullptr);
    return;
  }

  auto run = std::make_unique<PortalRun>(anchor, main_window, std::move(process));
  run->time_limit =
      g_timeout_add_seconds(quorvel_portal_time_limit_s, on_portal_time_limit, run.get());
  // The pending read owns the run until its callback.
  PortalRun *pending = run.release();
  g_subprocess_communicate_async(pending->process.get(), nullptr, pending->cancellable.get(),
                                 on_portal_done, pending);
}

void on_share_clicked(GtkButton *button, ViewerState *state) {
  if (state == nullptr || state->main_window == nullptr) return;
  // The state may be freed while the chooser runs; from here on only the
  // button and the main window are used, and only while the button (or,
  // without one, the main window) still exists.
  GtkWidget *main_window = state->main_window;
  GtkWidget *anchor = button != nullptr ? GTK_WIDGET(button) : main_window;

  g_autofree char *path = quorvel_choose_file_to_share(anchor, main_window);
  if (path == nullptr) return;
  quorvel_start_portal(anchor, main_window, path);
}
