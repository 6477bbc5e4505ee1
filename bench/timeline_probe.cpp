// The timeline probe: a library that frame-probe preloads into a viewer
// (LD_PRELOAD) to note when the viewer reaches each start-up stage, and how
// many guest frames it draws, in the Timeline record of timeline.h.
//
// It lives outside the product on purpose: the viewer's normal run carries no
// probe at all, not even a disabled one, and the same library times
// remote-viewer and spicy, which share GTK and the SPICE library with ours,
// so that their stages can be set side by side. It sees the viewer only
// where every viewer shows itself: the calls it makes into the SPICE library
// (interposed here) and the signals of GTK and SPICE objects (emission hooks,
// which run for every instance of a signal's class).
#include <dlfcn.h>
#include <fcntl.h>
#include <glib-object.h>
#include <spice-client.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "bench/timeline.h"

namespace {

using qd::bench::Stage;
using qd::bench::Timeline;

Timeline *timeline = nullptr;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void mark(Stage stage) {
  if (timeline != nullptr && timeline->stage_ns[stage] == 0) timeline->stage_ns[stage] = now_ns();
}

// A type by the function that registers it, looked up in the process rather
// than linked, so that the library loads nothing the viewer does not.
GType type_of(const char *get_type) {
  auto fn = reinterpret_cast<GType (*)()>(dlsym(RTLD_DEFAULT, get_type));
  return fn != nullptr ? fn() : G_TYPE_INVALID;
}

using GtkWidget_get_ancestor = gpointer(gpointer widget, GType type);

bool is_a(const GValue *value, GType type) {
  return type != G_TYPE_INVALID && G_VALUE_HOLDS_OBJECT(value) &&
         G_TYPE_CHECK_INSTANCE_TYPE(g_value_get_object(value), type);
}

int channel_id(gpointer channel) {
  int id = -1;
  g_object_get(channel, "channel-id", &id, nullptr);
  return id;
}

void add_hook(GType type, const char *signal, GSignalEmissionHook hook) {
  if (type == G_TYPE_INVALID) return;
  // Signals exist once their class does; the reference keeps it.
  g_type_class_ref(type);
  const guint id = g_signal_lookup(signal, type);
  if (id != 0) g_signal_add_emission_hook(id, 0, hook, nullptr, nullptr);
}

// --- SPICE ---------------------------------------------------------------------

GType main_channel_type, display_channel_type;

gboolean on_channel_event(GSignalInvocationHint *, guint, const GValue *values, gpointer) {
  const bool main = is_a(&values[0], main_channel_type);
  const bool display0 =
      is_a(&values[0], display_channel_type) && channel_id(g_value_get_object(&values[0])) == 0;
  const int event = g_value_get_enum(&values[1]);
  if (event == SPICE_CHANNEL_OPENED) {
    if (main) mark(qd::bench::kMainChannelUp);
    if (display0) mark(qd::bench::kDisplayChannelUp);
  } else if (event >= SPICE_CHANNEL_ERROR_CONNECT && (main || display0)) {
    mark(qd::bench::kChannelFailed);
  }
  return TRUE;
}

gboolean on_display_invalidate(GSignalInvocationHint *, guint, const GValue *, gpointer) {
  mark(qd::bench::kFirstUpdate);
  if (timeline != nullptr) ++timeline->invalidates;
  return TRUE;
}

void hook_spice() {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  main_channel_type = type_of("spice_main_channel_get_type");
  display_channel_type = type_of("spice_display_channel_get_type");
  add_hook(type_of("spice_channel_get_type"), "channel-event", on_channel_event);
  add_hook(display_channel_type, "display-invalidate", on_display_invalidate);
}

// --- GTK -------------------------------------------------------------------------

GType display_widget_type, window_type, drawing_area_type;
GtkWidget_get_ancestor *get_ancestor;

gboolean on_parent_set(GSignalInvocationHint *, guint, const GValue *values, gpointer) {
  if (is_a(&values[0], display_widget_type)) mark(qd::bench::kDisplayWidgetMade);
  return TRUE;
}

gboolean on_map_event(GSignalInvocationHint *, guint, const GValue *values, gpointer) {
  if (is_a(&values[0], window_type)) mark(qd::bench::kWindowMapped);
  return TRUE;
}

// A SpiceDisplay paints the guest in a drawing area of its own, which its
// stack shows only while there is a guest screen to show.
gboolean on_draw(GSignalInvocationHint *, guint, const GValue *values, gpointer) {
  if (!is_a(&values[0], drawing_area_type) || get_ancestor == nullptr) return TRUE;
  gpointer display = get_ancestor(g_value_get_object(&values[0]), display_widget_type);
  if (display == nullptr) return TRUE;
  gboolean ready = FALSE;
  g_object_get(display, "ready", &ready, nullptr);
  if (ready) {
    mark(qd::bench::kFirstGuestDraw);
    if (timeline != nullptr) ++timeline->guest_draws;
  }
  return TRUE;
}

// Emission hooks run after a RUN_FIRST signal's class handler, where
// GtkApplication does its start-up work. remote-viewer starts its
// application before GTK has opened its display.
gboolean on_app_startup(GSignalInvocationHint *, guint, const GValue *, gpointer) {
  mark(qd::bench::kAppStarted);
  return TRUE;
}

void hook_gtk() {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  // The SPICE widget library may not be loaded (remote-viewer's --help).
  display_widget_type = type_of("spice_display_get_type");
  window_type = type_of("gtk_window_get_type");
  drawing_area_type = type_of("gtk_drawing_area_get_type");
  get_ancestor =
      reinterpret_cast<GtkWidget_get_ancestor *>(dlsym(RTLD_DEFAULT, "gtk_widget_get_ancestor"));
  const GType widget_type = type_of("gtk_widget_get_type");
  add_hook(widget_type, "parent-set", on_parent_set);
  add_hook(widget_type, "map-event", on_map_event);
  add_hook(widget_type, "draw", on_draw);
}

// GDK announces a display once it has opened it, at the end of GTK's
// initialisation, however the viewer calls it: GTK's calls into itself
// cannot be interposed (it is linked -Bsymbolic).
gboolean on_display_opened(GSignalInvocationHint *, guint, const GValue *, gpointer) {
  mark(qd::bench::kGtkReady);
  hook_gtk();
  return TRUE;
}

template <typename Fn>
Fn next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void hook_display_opened() {
  static bool hooked = false;
  const GType display_type = type_of("gdk_display_get_type");
  if (hooked || display_type == G_TYPE_INVALID) return;
  hooked = true;
  mark(qd::bench::kGtkLoaded);
  add_hook(display_type, "opened", on_display_opened);
}

__attribute__((constructor)) void start() {
  const char *path = getenv(qd::bench::kTimelineEnv);
  if (path == nullptr) return;
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void *map = mmap(nullptr, sizeof(Timeline), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  timeline = static_cast<Timeline *>(map);
  mark(qd::bench::kLibrariesLoaded);
  // GTK is there now, or comes with a module that the viewer loads.
  hook_display_opened();
}

}  // namespace

extern "C" void *dlopen(const char *file, int mode) {
  void *handle = next<void *(*)(const char *, int)>("dlopen")(file, mode);
  if (handle != nullptr && timeline != nullptr) hook_display_opened();
  return handle;
}

extern "C" gboolean spice_session_connect(SpiceSession *session) {
  mark(qd::bench::kConnectCalled);
  hook_spice();
  return next<gboolean (*)(SpiceSession *)>("spice_session_connect")(session);
}

extern "C" gboolean spice_session_open_fd(SpiceSession *session, int fd) {
  mark(qd::bench::kConnectCalled);
  hook_spice();
  return next<gboolean (*)(SpiceSession *, int)>("spice_session_open_fd")(session, fd);
}

extern "C" int g_application_run(GApplication *application, int argc, char **argv) {
  mark(qd::bench::kAppRun);
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    add_hook(type_of("g_application_get_type"), "startup", on_app_startup);
  }
  return next<int (*)(GApplication *, int, char **)>("g_application_run")(application, argc, argv);
}
