/*
 * Runs the viewer's entry point inside the test process and lets a test body act from within its
 * main loop. RunViewer installs GLib emission hooks that count mapped windows, record channel
 * events and queue the script on activation, while the wrapped SPICE functions capture the
 * session, log key calls and inject failures. The window and channel lookups search afresh on
 * every call, through the default application and the captured session. State sits in file-level
 * globals, so runs must follow one another: RunViewer resets the channel sets and the session, but
 * key calls, the USB call count and the failure switches outlive a run.
 */
#include "tests/viewer/harness.h"

#include <gtest/gtest.h>

#include <set>

#include "cmd/quorvel-display/viewer/viewer.h"

// The link seam: the test executable is linked with --wrap for these, so the
// viewer's calls land here first.
extern "C" {
// With --wrap=symbol the linker sends references to symbol to __wrap_symbol and resolves
// __real_symbol to the library's function. Each declaration here therefore needs its wrapper below
// and its link option.
void __real_spice_inputs_channel_key_press(SpiceInputsChannel *channel, guint scancode);
void __real_spice_inputs_channel_key_release(SpiceInputsChannel *channel, guint scancode);
gboolean __real_spice_session_connect(SpiceSession *session);
SpiceUsbDeviceManager *__real_spice_usb_device_manager_get(SpiceSession *session, GError **err);
SpiceSession *__real_spice_session_new(void);
}

namespace qd::viewer_test {
namespace {

// Grows across runs; a test clears it through KeyCalls() before it compares.
std::vector<std::pair<bool, guint>> key_calls;
// Channels that have reported being open, and all that reported anything,
// during the current run.
std::set<gpointer> opened_channels;
// Both sets hold bare addresses without a reference, for comparison only. RunViewer empties them
// around each run, since a later channel may get the address of a freed one.
std::set<gpointer> reported_channels;
// The session of the current run, as the viewer made it; a weak pointer.
SpiceSession *run_session = nullptr;
// Whether that session reported that it has disconnected.
bool run_disconnected = false;
// Stays set until changed, unlike the flag below, which the next manager request consumes.
bool refuse_connect = false;
bool fail_next_usb_manager = false;
bool stand_in_usb_manager = false;
// What the seam hands out for a manager while a stand-in is asked for; the
// viewer only keeps the pointer.
int usb_manager_stand_in;
int usb_manager_calls = 0;

// An emission hook sees the signal on every channel, so none has to be connected one by one.
// values[0] is the emitting channel, values[1] the event; returning TRUE keeps the hook installed.
gboolean note_channel_open(GSignalInvocationHint *, guint, const GValue *values, gpointer) {
  reported_channels.insert(g_value_get_object(&values[0]));
  // Entries are only added: a channel that opens and later fails still counts as opened.
  if (g_value_get_enum(&values[1]) == SPICE_CHANNEL_OPENED) {
    opened_channels.insert(g_value_get_object(&values[0]));
  }
  return TRUE;
}

// Every GtkWidget emits "map", buttons and menus too, hence the type check. A window that is
// hidden and mapped again counts twice.
gboolean count_window_map(GSignalInvocationHint *, guint, const GValue *values, gpointer data) {
  if (GTK_IS_APPLICATION_WINDOW(g_value_get_object(&values[0]))) ++*static_cast<int *>(data);
  return TRUE;
}

// Lives on RunViewer's stack. `source` is the id of the queued timeout, 0 when none is queued;
// with `ran` it keeps a repeated activation from running the body twice.
struct Script {
  const std::function<void()> *body;
  bool ran = false;
  guint source = 0;
};
bool leave_viewer_running = false;

gboolean run_script(gpointer data) {
  auto *script = static_cast<Script *>(data);
  script->ran = true;
  // Returning G_SOURCE_REMOVE ends this source, so its id is cleared for RunViewer not to remove
  // it a second time.
  script->source = 0;
  Pump([] { return MainWindow() != nullptr; });
  if (*script->body) (*script->body)();
  // Looked up again because the body may have closed the window.
  if (GtkWidget *main_window = MainWindow(); main_window && !leave_viewer_running) {
    gtk_widget_destroy(main_window);
  }
  leave_viewer_running = false;
  return G_SOURCE_REMOVE;
}

// The script runs from the main loop once the application has activated: the
// entry turns the main loop before it runs the application, while the SPICE
// library starts connecting.
gboolean schedule_script(GSignalInvocationHint *, guint, const GValue *, gpointer data) {
  auto *script = static_cast<Script *>(data);
  // Emission hooks run before the connected handlers of "activate", so the windows may not exist
  // yet; the timeout puts the body off to a later turn of the loop.
  if (script->source == 0 && !script->ran) script->source = g_timeout_add(0, run_script, script);
  return TRUE;
}

// Key handlers stop at the first one that returns TRUE, so this one runs only for a key the viewer
// did not consume. Its own TRUE keeps the key from the focused display widget.
gboolean stop_key(GtkWidget *, GdkEventKey *, gpointer reached) {
  *static_cast<bool *>(reached) = true;
  return TRUE;
}

void collect_windows(std::vector<GtkWidget *> &out) {
  // Null between runs; the type check fails for null, so callers then get an empty list.
  GApplication *app = g_application_get_default();
  if (!GTK_IS_APPLICATION(app)) return;
  // This list belongs to GTK and must not be freed.
  for (GList *l = gtk_application_get_windows(GTK_APPLICATION(app)); l; l = l->next) {
    out.push_back(GTK_WIDGET(l->data));
  }
}

}  // namespace

// The entry call blocks for the whole run, so the hooks go in before it. The map and activate
// hooks write to locals of this function and must be removed before it returns.
Outcome RunViewer(const Launch &launch, const std::function<void()> &script_body) {
  Outcome outcome;
  // Signals exist once their class does.
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
  g_type_class_unref(g_type_class_ref(SPICE_TYPE_CHANNEL));
  const guint map_signal = g_signal_lookup("map", GTK_TYPE_WIDGET);
  const gulong hook =
      g_signal_add_emission_hook(map_signal, 0, count_window_map, &outcome.windows_mapped, nullptr);
  const guint event_signal = g_signal_lookup("channel-event", SPICE_TYPE_CHANNEL);
  opened_channels.clear();
  reported_channels.clear();
  const gulong event_hook =
      g_signal_add_emission_hook(event_signal, 0, note_channel_open, nullptr, nullptr);
  Script script{&script_body};
  g_type_class_unref(g_type_class_ref(G_TYPE_APPLICATION));
  const guint activate_signal = g_signal_lookup("activate", G_TYPE_APPLICATION);
  const gulong activate_hook =
      g_signal_add_emission_hook(activate_signal, 0, schedule_script, &script, nullptr);
  char *result = quorvel_spice_run(launch.uri.c_str(),
                                   launch.title ? launch.title->c_str() : nullptr, launch.width,
                                   launch.height, launch.scale, launch.resize_guest, launch.kiosk);
  // The SPICE library disconnects from the main loop; the entry returns only
  // once it has done so (or the session is gone).
  EXPECT_TRUE(run_session == nullptr || run_disconnected);
  g_signal_remove_emission_hook(activate_signal, activate_hook);
  // Had the viewer ended before the timeout fired, the drain below would run the script after its
  // run. With the activate hook already gone, nothing can queue it again.
  g_clear_handle_id(&script.source, g_source_remove);
  // The application is gone with the entry's return: nothing kept it alive.
  EXPECT_EQ(g_application_get_default(), nullptr);
  outcome.script_ran = script.ran;
  if (result != nullptr) outcome.result = result;
  g_free(result);
  // Whatever the SPICE library still has queued is delivered now, while the
  // test can see it; a late signal that reached freed state would show here.
  // The library is done once the session is gone and nothing more is due.
  Pump([] { return run_session == nullptr && !g_main_context_pending(nullptr); }, 300ms);
  // Something still holds the session. The handler and the weak pointer are undone while
  // run_session still names it, so that its late end cannot touch the next run's state.
  if (run_session != nullptr) {
    g_signal_handlers_disconnect_by_data(run_session, &run_disconnected);
    g_object_remove_weak_pointer(G_OBJECT(run_session), reinterpret_cast<gpointer *>(&run_session));
    run_session = nullptr;
  }
  // These two hooks stay through the drain, so late windows and channel events are still recorded.
  g_signal_remove_emission_hook(map_signal, hook);
  g_signal_remove_emission_hook(event_signal, event_hook);
  opened_channels.clear();
  reported_channels.clear();
  return outcome;
}

bool WaitUntilUp(int displays) {
  return Pump([displays] {
    GtkWidget *main_window = MainWindow();
    // Only "more than one" matters: 2 asks for the window of channel 1, and 3 asks for nothing
    // further.
    if (main_window == nullptr || (displays > 1 && DisplayWindow(1) == nullptr)) return false;
    SpiceDisplay *main_display = DisplayWidget(main_window);
    if (main_display == nullptr) return false;
    gboolean ready = FALSE;
    g_object_get(main_display, "ready", &ready, nullptr);
    if (!ready) return false;
    // The list is the caller's to free, the channels are not. One channel still linking makes
    // all_open false, and Pump asks again.
    GList *channels = spice_session_get_channels(Session());
    bool all_open = true;
    for (GList *l = channels; l != nullptr; l = l->next) {
      if (opened_channels.count(l->data) == 0) all_open = false;
    }
    g_list_free(channels);
    if (!all_open) return false;
    // The hotkeys button is the header bar's first child. Item 0 of its menu is a heading that
    // stays insensitive, so item 1 is the first to show that the inputs channel has arrived.
    GtkWidget *keys = nullptr;
    GList *controls = gtk_container_get_children(GTK_CONTAINER(HeaderBar(main_window)));
    if (controls != nullptr) keys = GTK_WIDGET(controls->data);
    g_list_free(controls);
    std::vector<GtkWidget *> items = keys ? MenuItems(keys) : std::vector<GtkWidget *>{};
    return items.size() > 1 && gtk_widget_get_sensitive(items[1]);
  });
}

bool ChannelReported(SpiceChannel *channel) {
  return reported_channels.count(channel) > 0;
}

GtkWidget *MainWindow() {
  std::vector<GtkWidget *> windows;
  collect_windows(windows);
  for (GtkWidget *w : windows) {
    // Display windows carry their channel id as object data; the main window is the one without
    // it.
    if (g_object_get_data(G_OBJECT(w), "quorvel-channel-id") == nullptr) return w;
  }
  return nullptr;
}

GtkWidget *DisplayWindow(int channel_id) {
  std::vector<GtkWidget *> windows;
  collect_windows(windows);
  for (GtkWidget *w : windows) {
    // A missing key reads as 0, so DisplayWindow(0) would find the main window.
    if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "quorvel-channel-id")) == channel_id) {
      return w;
    }
  }
  return nullptr;
}

int DisplayWindowCount() {
  std::vector<GtkWidget *> windows;
  collect_windows(windows);
  int count = 0;
  for (GtkWidget *w : windows) {
    if (g_object_get_data(G_OBJECT(w), "quorvel-channel-id") != nullptr) ++count;
  }
  return count;
}

GtkHeaderBar *HeaderBar(GtkWidget *window) {
  GtkWidget *titlebar = gtk_window_get_titlebar(GTK_WINDOW(window));
  return GTK_IS_HEADER_BAR(titlebar) ? GTK_HEADER_BAR(titlebar) : nullptr;
}

SpiceDisplay *DisplayWidget(GtkWidget *window) {
  GtkWidget *child = gtk_bin_get_child(GTK_BIN(window));
  return SPICE_IS_DISPLAY(child) ? SPICE_DISPLAY(child) : nullptr;
}

SpiceSession *Session() {
  // The viewer holds the session for as long as its main window lives.
  return MainWindow() != nullptr ? run_session : nullptr;
}

SpiceChannel *Channel(GType type, int id) {
  SpiceSession *session = Session();
  if (session == nullptr) return nullptr;
  GList *channels = spice_session_get_channels(session);
  SpiceChannel *found = nullptr;
  for (GList *l = channels; l != nullptr && found == nullptr; l = l->next) {
    int channel_id = -1;
    g_object_get(l->data, "channel-id", &channel_id, nullptr);
    // Ids repeat across types: the inputs channel and the first display channel both have id 0.
    // The channel returned is borrowed from the session.
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && channel_id == id) {
      found = SPICE_CHANNEL(l->data);
    }
  }
  g_list_free(channels);
  return found;
}

std::vector<GtkWidget *> Toplevels(GType type) {
  std::vector<GtkWidget *> out;
  GList *toplevels = gtk_window_list_toplevels();
  for (GList *l = toplevels; l != nullptr; l = l->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type)) out.push_back(GTK_WIDGET(l->data));
  }
  g_list_free(toplevels);
  return out;
}

// Reads the state GDK last recorded, not what was requested, so a test polls it after a toggle. A
// window not yet realized counts as not full screen.
bool IsFullscreen(GtkWidget *window) {
  GdkWindow *gdk_window = gtk_widget_get_window(window);
  return gdk_window != nullptr &&
         (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

int FullscreenData(GtkWidget *window) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), "quorvel-fullscreen"));
}

std::string IconName(GtkWidget *button) {
  GtkWidget *image = gtk_button_get_image(GTK_BUTTON(button));
  if (!GTK_IS_IMAGE(image)) return "";
  const char *name = nullptr;
  gtk_image_get_icon_name(GTK_IMAGE(image), &name, nullptr);
  return name ? name : "";
}

std::string Tooltip(GtkWidget *widget) {
  g_autofree char *text = gtk_widget_get_tooltip_text(widget);
  return text ? text : "";
}

bool SendKey(GtkWidget *window, guint keyval, guint modifiers) {
  bool reached = false;
  // Handlers run in the order they were connected, which puts the probe behind the viewer's.
  const gulong probe = g_signal_connect(window, "key-press-event", G_CALLBACK(stop_key), &reached);
  GdkDisplay *display = gtk_widget_get_display(window);
  GdkEvent *event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference to this window, so the event needs one of its own.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = modifiers;
  event->key.keyval = keyval;
  GdkKeymapKey *keys = nullptr;
  gint n_keys = 0;
  // Maps the keyval back to a keycode, for handlers that translate the keycode instead of reading
  // the keyval. Without an entry both fields stay 0.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                        &n_keys) &&
      n_keys > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  // Dispatch is synchronous, so `reached` is final on return; the probe must go before that local
  // does.
  gtk_widget_event(window, event);
  gdk_event_free(event);
  g_signal_handler_disconnect(window, probe);
  return reached;
}

std::vector<GtkWidget *> MenuItems(GtkWidget *menu_button) {
  std::vector<GtkWidget *> out;
  GtkMenu *menu = gtk_menu_button_get_popup(GTK_MENU_BUTTON(menu_button));
  if (menu == nullptr) return out;
  GList *children = gtk_container_get_children(GTK_CONTAINER(menu));
  // Headings and separators are included, so they count in a test's index.
  for (GList *l = children; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  return out;
}

std::string Label(GtkWidget *menu_item) {
  const char *label = gtk_menu_item_get_label(GTK_MENU_ITEM(menu_item));
  return label ? label : "";
}

std::vector<std::pair<bool, guint>> &KeyCalls() {
  return key_calls;
}
void LeaveViewerRunning() {
  leave_viewer_running = true;
}
void RefuseConnect(bool refuse) {
  refuse_connect = refuse;
}
void FailNextUsbManager() {
  fail_next_usb_manager = true;
}
void StandInUsbManager(bool stand_in) {
  stand_in_usb_manager = stand_in;
}
int UsbManagerCalls() {
  return usb_manager_calls;
}

}  // namespace qd::viewer_test

extern "C" {

// Noted, then passed on, so the guest still gets the key. Win+L is noted as (true, 0x15B), (true,
// 0x26), (false, 0x26), (false, 0x15B).
void __wrap_spice_inputs_channel_key_press(SpiceInputsChannel *channel, guint scancode) {
  qd::viewer_test::key_calls.emplace_back(true, scancode);
  __real_spice_inputs_channel_key_press(channel, scancode);
}

void __wrap_spice_inputs_channel_key_release(SpiceInputsChannel *channel, guint scancode) {
  qd::viewer_test::key_calls.emplace_back(false, scancode);
  __real_spice_inputs_channel_key_release(channel, scancode);
}

SpiceSession *__wrap_spice_session_new(void) {
  using qd::viewer_test::run_disconnected;
  using qd::viewer_test::run_session;
  SpiceSession *session = __real_spice_session_new();
  if (session == nullptr) return nullptr;
  run_session = session;
  run_disconnected = false;
  // Takes no reference: run_session turns null when the session goes, without the harness keeping
  // it alive.
  g_object_add_weak_pointer(G_OBJECT(session), reinterpret_cast<gpointer *>(&run_session));
  // The flag's address is also the key by which RunViewer disconnects this handler.
  g_signal_connect(session, "disconnected",
                   G_CALLBACK(+[](SpiceSession *, bool *done) { *done = true; }),
                   &run_disconnected);
  return session;
}

gboolean __wrap_spice_session_connect(SpiceSession *session) {
  if (qd::viewer_test::refuse_connect) return FALSE;
  return __real_spice_session_connect(session);
}

SpiceUsbDeviceManager *__wrap_spice_usb_device_manager_get(SpiceSession *session, GError **err) {
  ++qd::viewer_test::usb_manager_calls;
  if (qd::viewer_test::fail_next_usb_manager) {
    qd::viewer_test::fail_next_usb_manager = false;
    g_set_error_literal(err, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "no USB in this test");
    return nullptr;
  }
  if (qd::viewer_test::stand_in_usb_manager) {
    return reinterpret_cast<SpiceUsbDeviceManager *>(&qd::viewer_test::usb_manager_stand_in);
  }
  return __real_spice_usb_device_manager_get(session, err);
}

}  // extern "C"

// The environment must be registered before RUN_ALL_TESTS; GoogleTest then owns and deletes it.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // One session bus for the whole program; every viewer run starts its own QEMU.
  ::testing::AddGlobalTestEnvironment(
      new qd::testing::GtkEnvironment(qd::testing::GtkEnvironment::SessionBusLife::kWholeRun));
  return RUN_ALL_TESTS();
}
