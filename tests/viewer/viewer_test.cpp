// The viewer in-process under Xvfb and openbox against a real QEMU with two
// displays. Each test drives one or more runs from inside the main loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quorvel-display/viewer/tools.h"
#include "tests/support/servers.h"
#include "tests/support/spice_server.h"
#include "tests/viewer/harness.h"

namespace qd::viewer_test {
namespace {

using qd::testing::Qemu;
using qd::testing::QemuOptions;
using qd::testing::SpiceServerOptions;
using qd::testing::SpiceTestServer;

constexpr char kHint[] = "Press Ctrl+Alt+Q to release the cursor and close the viewer";

std::vector<GtkWidget *> Children(GtkWidget *container) {
  std::vector<GtkWidget *> out;
  GList *children = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList *l = children; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  return out;
}

GtkPackType PackType(GtkHeaderBar *bar, GtkWidget *child) {
  GtkPackType pack = GTK_PACK_START;
  gtk_container_child_get(GTK_CONTAINER(bar), child, "pack-type", &pack, nullptr);
  return pack;
}

bool HandlerConnected(gpointer instance, const char *signal, gpointer handler) {
  const guint id = g_signal_lookup(signal, G_OBJECT_TYPE(instance));
  return g_signal_handler_find(instance, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_FUNC),
                               id, 0, nullptr, handler, nullptr) != 0;
}

std::vector<GtkWidget *> HotkeyItems() {
  GtkHeaderBar *bar = HeaderBar(MainWindow());
  std::vector<GtkWidget *> items = MenuItems(Children(GTK_WIDGET(bar)).at(0));
  items.erase(items.begin());  // the "Hotkeys" heading
  return items;
}

bool HotkeysSensitive() {
  for (GtkWidget *item : HotkeyItems()) {
    if (!gtk_widget_get_sensitive(item)) return false;
  }
  return true;
}

bool InputsArrived() {
  for (GtkWidget *item : HotkeyItems()) {
    if (gtk_widget_get_sensitive(item)) return true;
  }
  return false;
}

// The five shortcuts of the shortcuts window, as (accelerator, title).
std::vector<std::pair<std::string, std::string>> ShortcutsOf(GtkWidget *window) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<GtkWidget *> pending = {window};
  while (!pending.empty()) {
    GtkWidget *widget = pending.back();
    pending.pop_back();
    if (GTK_IS_SHORTCUTS_GROUP(widget)) {
      g_autofree char *title = nullptr;
      g_object_get(widget, "title", &title, nullptr);
      GtkWidget *section = gtk_widget_get_ancestor(widget, GTK_TYPE_SHORTCUTS_SECTION);
      g_autofree char *section_name = nullptr;
      if (section != nullptr) g_object_get(section, "section-name", &section_name, nullptr);
      if (g_strcmp0(title, "Viewer") != 0 || g_strcmp0(section_name, "viewer") != 0) continue;
      for (GtkWidget *child : Children(widget)) {
        if (!GTK_IS_SHORTCUTS_SHORTCUT(child)) continue;
        g_autofree char *accelerator = nullptr;
        g_autofree char *shortcut_title = nullptr;
        g_object_get(child, "accelerator", &accelerator, "title", &shortcut_title, nullptr);
        out.emplace_back(accelerator ? accelerator : "", shortcut_title ? shortcut_title : "");
      }
      continue;
    }
    if (GTK_IS_CONTAINER(widget)) {
      GList *children = nullptr;
      gtk_container_forall(
          GTK_CONTAINER(widget),
          [](GtkWidget *child, gpointer list) {
            *static_cast<GList **>(list) = g_list_prepend(*static_cast<GList **>(list), child);
          },
          &children);
      for (GList *l = children; l != nullptr; l = l->next) pending.push_back(GTK_WIDGET(l->data));
      g_list_free(children);
    }
  }
  return out;
}

bool GrabsKeyboard(SpiceDisplay *display) {
  gboolean grab = FALSE;
  g_object_get(display, "grab-keyboard", &grab, nullptr);
  return grab;
}

// Gives a display widget the focus without the keyboard grab that the SPICE
// library takes then; the window manager decides when X would allow it.
void SendFocusIn(GtkWidget *widget) {
  g_setenv("SPICE_NOGRAB", "1", TRUE);
  GdkEvent *event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = TRUE;
  gtk_widget_send_focus_change(widget, event);
  gdk_event_free(event);
  g_unsetenv("SPICE_NOGRAB");
}

// A guest with two displays, both with a picture: QEMU has no guest driver
// to give its second display one.
SpiceServerOptions TwoDisplays() {
  SpiceServerOptions options;
  options.heads = {{}, {}};
  return options;
}

Launch On(const std::string &uri) {
  Launch launch;
  launch.uri = uri;
  return launch;
}

void DestroyAll(GType type) {
  for (GtkWidget *w : Toplevels(type)) gtk_widget_destroy(w);
}

// --- Titles, header bars and the second display -----------------------------

struct TitleCase {
  const char *name;
  const char *title;  // null: none
  const char *main_header;
  const char *display_header;
  int width, height;                  // as passed
  int default_width, default_height;  // of every window
};

void PrintTo(const TitleCase &c, std::ostream *os) {
  *os << c.name;
}

class TitleTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TitleTest, WindowsHeaderBarsAndControls) {
  const TitleCase &c = GetParam();
  SpiceTestServer server(TwoDisplays());
  Launch launch = On(server.Uri());
  launch.width = c.width;
  launch.height = c.height;
  if (c.title != nullptr) launch.title = c.title;

  Outcome outcome = RunViewer(launch, [&] {
    GtkWidget *main_window = MainWindow();
    ASSERT_NE(main_window, nullptr);
    gint width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(main_window), &width, &height);
    EXPECT_EQ(width, c.default_width);
    EXPECT_EQ(height, c.default_height);

    GtkHeaderBar *bar = HeaderBar(main_window);
    ASSERT_NE(bar, nullptr);
    EXPECT_STREQ(gtk_header_bar_get_title(bar), c.main_header);
    // GTK 3 mirrors a GtkHeaderBar title bar's title into the window's title.
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(main_window)), c.main_header);
    EXPECT_STREQ(gtk_header_bar_get_subtitle(bar), kHint);
    EXPECT_TRUE(gtk_header_bar_get_show_close_button(bar));

    // Keys, Share, Files at the start; the main menu at the end.
    std::vector<GtkWidget *> controls = Children(GTK_WIDGET(bar));
    ASSERT_EQ(controls.size(), 4u);
    GtkWidget *keys = controls[0], *share = controls[1], *files = controls[2], *menu = controls[3];
    ASSERT_TRUE(GTK_IS_MENU_BUTTON(keys));
    EXPECT_EQ(PackType(bar, keys), GTK_PACK_START);
    EXPECT_EQ(Tooltip(keys), "Send common hotkeys");
    EXPECT_EQ(IconName(keys), "preferences-desktop-keyboard-shortcuts-symbolic");
    EXPECT_EQ(gtk_button_get_relief(GTK_BUTTON(keys)), GTK_RELIEF_NORMAL);

    struct ToolCase {
      GtkWidget *button;
      const char *icon;
      const char *tooltip;
      gpointer handler;
    } tools[] = {
        {share, "document-send-symbolic", "Share a file with this Windows VM",
         reinterpret_cast<gpointer>(on_share_clicked)},
        {files, "view-list-symbolic", "View shared files",
         reinterpret_cast<gpointer>(on_files_clicked)},
    };
    for (const ToolCase &tool : tools) {
      SCOPED_TRACE(tool.tooltip);
      ASSERT_TRUE(GTK_IS_BUTTON(tool.button));
      EXPECT_FALSE(GTK_IS_MENU_BUTTON(tool.button));
      EXPECT_EQ(PackType(bar, tool.button), GTK_PACK_START);
      EXPECT_EQ(IconName(tool.button), tool.icon);
      EXPECT_EQ(Tooltip(tool.button), tool.tooltip);
      EXPECT_EQ(gtk_button_get_relief(GTK_BUTTON(tool.button)), GTK_RELIEF_NONE);
      EXPECT_TRUE(HandlerConnected(tool.button, "clicked", tool.handler));
    }

    ASSERT_TRUE(GTK_IS_MENU_BUTTON(menu));
    EXPECT_EQ(PackType(bar, menu), GTK_PACK_END);
    EXPECT_EQ(Tooltip(menu), "");
    EXPECT_EQ(IconName(menu), "open-menu-symbolic");
    std::vector<GtkWidget *> menu_items = MenuItems(menu);
    ASSERT_EQ(menu_items.size(), 4u);
    EXPECT_EQ(Label(menu_items[0]), "Toggle Fullscreen (F11)");
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(menu_items[1]));
    EXPECT_EQ(Label(menu_items[2]), "Keyboard Shortcuts");
    EXPECT_EQ(Label(menu_items[3]), "About");

    // The heading is always insensitive; the seven items while there is an
    // inputs channel, which the session may have announced before the window.
    std::vector<GtkWidget *> key_items = MenuItems(keys);
    const char *labels[] = {
        "Hotkeys",           "Send Ctrl+Alt+Del", "Send Win+L",       "Send Ctrl+Alt+Backspace",
        "Send Print Screen", "Send Ctrl+F1",      "Send Ctrl+Alt+F1", "Send Alt+F4"};
    const bool inputs = Channel(SPICE_TYPE_INPUTS_CHANNEL, 0) != nullptr;
    ASSERT_EQ(key_items.size(), std::size(labels));
    for (size_t i = 0; i < key_items.size(); ++i) {
      SCOPED_TRACE(labels[i]);
      EXPECT_EQ(Label(key_items[i]), labels[i]);
      EXPECT_EQ(gtk_widget_get_sensitive(key_items[i]), i > 0 && inputs);
    }
    ASSERT_TRUE(WaitUntilUp());
    EXPECT_TRUE(HotkeysSensitive());
    EXPECT_FALSE(gtk_widget_get_sensitive(key_items[0]));

    // The second display gets a window of its own.
    GtkWidget *second = DisplayWindow(1);
    gtk_window_get_default_size(GTK_WINDOW(second), &width, &height);
    EXPECT_EQ(width, c.default_width);
    EXPECT_EQ(height, c.default_height);
    GtkHeaderBar *second_bar = HeaderBar(second);
    ASSERT_NE(second_bar, nullptr);
    EXPECT_STREQ(gtk_header_bar_get_title(second_bar), c.display_header);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(second)), c.display_header);
    EXPECT_STREQ(gtk_header_bar_get_subtitle(second_bar), kHint);
    EXPECT_TRUE(gtk_header_bar_get_show_close_button(second_bar));
    auto *button =
        static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(second), "quorvel-fullscreen-button"));
    ASSERT_TRUE(GTK_IS_BUTTON(button));
    EXPECT_EQ(Children(GTK_WIDGET(second_bar)), std::vector<GtkWidget *>{button});
    EXPECT_EQ(PackType(second_bar, button), GTK_PACK_END);
    EXPECT_EQ(IconName(button), "view-fullscreen-symbolic");
    EXPECT_EQ(Tooltip(button), "Toggle fullscreen with F11 or Ctrl+Alt+Enter");
    EXPECT_EQ(gtk_button_get_relief(GTK_BUTTON(button)), GTK_RELIEF_NONE);
    EXPECT_EQ(g_object_get_data(G_OBJECT(second), "quorvel-fullscreen"), nullptr);

    // Every display widget carries the exit shortcut and the run's options.
    for (GtkWidget *window : {main_window, second}) {
      SpiceDisplay *display = DisplayWidget(window);
      ASSERT_NE(display, nullptr);
      g_autofree char *keys_text =
          spice_grab_sequence_as_string(spice_display_get_grab_keys(display));
      EXPECT_STREQ(keys_text, "Control_L+Alt_L+Q");
      gboolean scaling = FALSE, resize_guest = FALSE;
      g_object_get(display, "scaling", &scaling, "resize-guest", &resize_guest, nullptr);
      EXPECT_TRUE(scaling);
      EXPECT_TRUE(resize_guest);
      EXPECT_FALSE(gtk_widget_get_has_tooltip(GTK_WIDGET(display)));
    }
    int channel_id = -1;
    g_object_get(DisplayWidget(second), "channel-id", &channel_id, nullptr);
    EXPECT_EQ(channel_id, 1);
  });
  EXPECT_EQ(outcome.result, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Titles, TitleTest,
    ::testing::Values(TitleCase{"None", nullptr, "Display", "Display 2", 0, -5, 1024, 768},
                      TitleCase{"Empty", "", "Display", "Display 2", 1, 1, 1, 1},
                      TitleCase{"Vm1", "vm1", "vm1", "vm1 (Display 2)", 640, 480, 640, 480}),
    [](const ::testing::TestParamInfo<TitleCase> &info) { return std::string(info.param.name); });

// --- Display window lifecycle, channel errors, the server going away --------

// What the SPICE library itself says when its server vanishes: channels cut
// off while linking, and messages the widgets send on dead channels.
struct ServerGoneWarnings {
  ExpectedLog cut_off{"GSpice", "incomplete link header", LogMatch::kPart};
  ExpectedLog dropped{"GSpice", "message queue is blocked, dropping message"};
};

TEST(ViewerTest, DisplayWindowLifecycleAndFirstErrorWins) {
  SpiceTestServer server(TwoDisplays());
  Launch launch = On(server.Uri());
  launch.scale = 0;
  launch.resize_guest = 0;
  ServerGoneWarnings server_gone;
  Outcome outcome = RunViewer(launch, [&] {
    ASSERT_TRUE(WaitUntilUp());
    gboolean scaling = TRUE, resize_guest = TRUE;
    g_object_get(DisplayWidget(DisplayWindow(1)), "scaling", &scaling, "resize-guest",
                 &resize_guest, nullptr);
    EXPECT_FALSE(scaling);
    EXPECT_FALSE(resize_guest);
    SpiceChannel *channel = Channel(SPICE_TYPE_DISPLAY_CHANNEL, 1);
    ASSERT_NE(channel, nullptr);
    SpiceSession *session = Session();

    // A second announcement of a display that has a window opens nothing.
    g_signal_emit_by_name(session, "channel-new", channel);
    EXPECT_EQ(DisplayWindowCount(), 1);

    // Closed by hand: the window goes, the viewer stays.
    gtk_window_close(GTK_WINDOW(DisplayWindow(1)));
    ASSERT_TRUE(Pump([] { return DisplayWindow(1) == nullptr; }));
    EXPECT_NE(MainWindow(), nullptr);

    // A later error on its channel finds no window, yet is the run's first
    // error; the library sets no error for it, so the viewer words its own.
    g_signal_emit_by_name(channel, "channel-event", SPICE_CHANNEL_ERROR_IO);
    EXPECT_NE(MainWindow(), nullptr);

    // A new announcement opens a new window. Its widget grabs the keyboard
    // only from its first focus: while another display has the focus, an
    // earlier try fails inside the SPICE library (which the log check sees).
    g_signal_emit_by_name(session, "channel-new", channel);
    ASSERT_NE(DisplayWindow(1), nullptr);
    EXPECT_EQ(DisplayWindowCount(), 1);
    SpiceDisplay *display = DisplayWidget(DisplayWindow(1));
    EXPECT_FALSE(GrabsKeyboard(display));
    ASSERT_TRUE(Pump([&] { return gtk_widget_get_realized(GTK_WIDGET(display)); }));
    SendFocusIn(GTK_WIDGET(display));
    EXPECT_TRUE(GrabsKeyboard(display));

    // Closed by its channel: the window goes at once, the viewer stays.
    g_signal_emit_by_name(channel, "channel-event", SPICE_CHANNEL_ERROR_LINK);
    EXPECT_EQ(DisplayWindow(1), nullptr);
    EXPECT_EQ(DisplayWindowCount(), 0);
    EXPECT_NE(MainWindow(), nullptr);

    // Other events leave the viewer alone.
    g_signal_emit_by_name(Channel(SPICE_TYPE_DISPLAY_CHANNEL, 0), "channel-event",
                          SPICE_CHANNEL_OPENED);
    EXPECT_NE(MainWindow(), nullptr);

    // The server goes away: the main channel closes and the run ends.
    server.Kill();
    EXPECT_TRUE(Pump([] { return MainWindow() == nullptr; }));
  });
  EXPECT_EQ(outcome.result, "SPICE display channel 1: I/O error");
}

// A display window exists while the guest uses its display: from its first
// picture on, not before, gone while the guest has it off, back when it is on
// again.
TEST(ViewerTest, DisplayWindowFollowsTheGuest) {
  SpiceServerOptions options = TwoDisplays();
  options.heads[1].enabled = false;
  SpiceTestServer server(options);
  Outcome outcome = RunViewer(On(server.Uri()), [&] {
    ASSERT_TRUE(WaitUntilUp(1));
    ASSERT_TRUE(Pump([&] { return server.ChannelConnected("display", 1); }));
    EXPECT_FALSE(Pump([] { return DisplayWindow(1) != nullptr; }, 1s));
    const auto mapped = [] { return DisplayWindow(1) && gtk_widget_get_mapped(DisplayWindow(1)); };

    server.Enable(1);
    ASSERT_TRUE(Pump(mapped));
    EXPECT_STREQ(gtk_header_bar_get_title(HeaderBar(DisplayWindow(1))), "Display 2");
    server.Disable(1);
    EXPECT_TRUE(Pump([] { return DisplayWindow(1) == nullptr; }));
    EXPECT_NE(MainWindow(), nullptr);
    server.Enable(1);
    EXPECT_TRUE(Pump(mapped));
    // A new size of the guest's, which takes the display off for a moment,
    // leaves the window where it is.
    GtkWidget *window = DisplayWindow(1);
    server.Resize(1, 800, 600);
    EXPECT_FALSE(Pump([&] { return DisplayWindow(1) != window; }, 1s));
  });
  EXPECT_EQ(outcome.result, std::nullopt);
}

TEST(ViewerTest, ServerGoingAwayEndsTheRun) {
  SpiceTestServer server(TwoDisplays());
  ServerGoneWarnings server_gone;
  Outcome outcome = RunViewer(On(server.Uri()), [&] {
    ASSERT_TRUE(WaitUntilUp());
    server.Kill();
    EXPECT_TRUE(Pump([] { return MainWindow() == nullptr; }));
    EXPECT_EQ(DisplayWindowCount(), 0);
  });
  // Whether the display channels report their loss before the teardown is up
  // to timing; the main channel itself reports a plain closure.
  if (outcome.result) {
    EXPECT_NE(*outcome.result, "");
  }
}

TEST(ViewerTest, DisplayZeroErrorEndsTheRunWithItsError) {
  SpiceTestServer server(TwoDisplays());
  Outcome outcome = RunViewer(On(server.Uri()), [&] {
    ASSERT_TRUE(WaitUntilUp());
    ASSERT_TRUE(Pump([] { return Channel(SPICE_TYPE_DISPLAY_CHANNEL, 0) != nullptr; }));
    g_signal_emit_by_name(Channel(SPICE_TYPE_DISPLAY_CHANNEL, 0), "channel-event",
                          SPICE_CHANNEL_ERROR_AUTH);
    EXPECT_TRUE(Pump([] { return MainWindow() == nullptr; }));
    EXPECT_EQ(DisplayWindowCount(), 0);
  });
  EXPECT_EQ(outcome.result, "SPICE display channel 0: authentication failed");
}

// --- Keys -------------------------------------------------------------------

struct KeyCase {
  const char *name;
  guint keyval;
  guint modifiers;
  bool toggles;
};

const KeyCase kKeyCases[] = {
    {"F11", GDK_KEY_F11, 0, true},
    {"F11 with Num Lock", GDK_KEY_F11, GDK_MOD2_MASK, true},
    {"F11 with Caps Lock", GDK_KEY_F11, GDK_LOCK_MASK, true},
    {"Shift+F11", GDK_KEY_F11, GDK_SHIFT_MASK, false},
    {"Ctrl+F11", GDK_KEY_F11, GDK_CONTROL_MASK, false},
    {"Alt+F11", GDK_KEY_F11, GDK_MOD1_MASK, false},
    {"Super+F11", GDK_KEY_F11, GDK_SUPER_MASK, false},
    {"Super+F11 as X sends it", GDK_KEY_F11, GDK_MOD4_MASK, false},
    {"Ctrl+Alt+Return", GDK_KEY_Return, GDK_CONTROL_MASK | GDK_MOD1_MASK, true},
    {"Ctrl+Alt+KP_Enter", GDK_KEY_KP_Enter, GDK_CONTROL_MASK | GDK_MOD1_MASK, true},
    {"Ctrl+Alt+Shift+Return", GDK_KEY_Return, GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK,
     true},
    {"Ctrl+Return", GDK_KEY_Return, GDK_CONTROL_MASK, false},
    {"Alt+Return", GDK_KEY_Return, GDK_MOD1_MASK, false},
    {"Return", GDK_KEY_Return, 0, false},
    {"a", GDK_KEY_a, 0, false},
    {"q", GDK_KEY_q, 0, false},
};

TEST(ViewerTest, KeysInBothWindowKinds) {
  SpiceTestServer server(TwoDisplays());
  Launch launch = On(server.Uri());
  launch.title = "vm1";
  Outcome outcome = RunViewer(launch, [&] {
    ASSERT_TRUE(WaitUntilUp());
    GtkWidget *main_window = MainWindow();
    GtkWidget *second = DisplayWindow(1);
    auto *button =
        static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(second), "quorvel-fullscreen-button"));
    ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(main_window); }));

    // The main window: a toggle is seen in the window's state.
    bool fullscreen = false;
    for (const KeyCase &c : kKeyCases) {
      SCOPED_TRACE(c.name);
      const bool passed_on = SendKey(main_window, c.keyval, c.modifiers);
      EXPECT_EQ(passed_on, !c.toggles);
      if (c.toggles) fullscreen = !fullscreen;
      EXPECT_TRUE(Pump([&] { return IsFullscreen(main_window) == fullscreen; }));
    }

    // A display window: a toggle flips its flag, icon and tooltip at once.
    int flag = 0;
    for (const KeyCase &c : kKeyCases) {
      SCOPED_TRACE(std::string("display window: ") + c.name);
      const bool passed_on = SendKey(second, c.keyval, c.modifiers);
      EXPECT_EQ(passed_on, !c.toggles);
      if (c.toggles) flag = 1 - flag;
      EXPECT_EQ(FullscreenData(second), flag);
      if (c.toggles) {
        EXPECT_EQ(IconName(button), flag ? "view-restore-symbolic" : "view-fullscreen-symbolic");
        EXPECT_EQ(Tooltip(button), flag ? "Exit fullscreen" : "Enter fullscreen");
      }
    }
    EXPECT_TRUE(Pump([&] { return IsFullscreen(second) == (flag == 1); }));

    // Ctrl+? opens a new keyboard-shortcuts window from either window kind.
    for (GtkWidget *window : {main_window, second}) {
      EXPECT_FALSE(SendKey(window, GDK_KEY_question, GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    }
    std::vector<GtkWidget *> shortcuts = Toplevels(GTK_TYPE_SHORTCUTS_WINDOW);
    ASSERT_EQ(shortcuts.size(), 2u);
    EXPECT_NE(shortcuts[0], shortcuts[1]);
    for (GtkWidget *window : shortcuts) {
      EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(window)), GTK_WINDOW(main_window));
      EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(window)));
      EXPECT_EQ(ShortcutsOf(window), (std::vector<std::pair<std::string, std::string>>{
                                         {"<Control><Alt>q", "Release cursor and close viewer"},
                                         {"F11", "Toggle fullscreen"},
                                         {"<Control><Alt>Return", "Toggle fullscreen"},
                                         {"<Control>q", "Close window"},
                                         {"<Control>question", "Keyboard shortcuts"},
                                     }));
    }
    DestroyAll(GTK_TYPE_SHORTCUTS_WINDOW);

    // Ctrl+Q, with any further modifier, in a display window closes only it.
    EXPECT_FALSE(SendKey(second, GDK_KEY_Q, GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK));
    ASSERT_TRUE(Pump([] { return DisplayWindow(1) == nullptr; }));
    EXPECT_EQ(MainWindow(), main_window);

    // Ctrl+Q in the main window ends the viewer.
    EXPECT_FALSE(SendKey(main_window, GDK_KEY_q, GDK_CONTROL_MASK | GDK_MOD2_MASK));
    EXPECT_TRUE(Pump([] { return MainWindow() == nullptr; }));
  });
  EXPECT_EQ(outcome.result, std::nullopt);
}

TEST(ViewerTest, FullscreenFollowsTheWindowManager) {
  SpiceTestServer server(TwoDisplays());
  Outcome outcome = RunViewer(On(server.Uri()), [&] {
    ASSERT_TRUE(WaitUntilUp());
    GtkWidget *main_window = MainWindow();
    EXPECT_FALSE(IsFullscreen(main_window));

    SendKey(main_window, GDK_KEY_F11, 0);
    ASSERT_TRUE(Pump([&] { return IsFullscreen(main_window); }));
    // Taken out of full screen from outside, the way the window manager does;
    // the next F11 must go full screen again, not "leave" it.
    gtk_window_unfullscreen(GTK_WINDOW(main_window));
    ASSERT_TRUE(Pump([&] { return !IsFullscreen(main_window); }));
    SendKey(main_window, GDK_KEY_F11, 0);
    ASSERT_TRUE(Pump([&] { return IsFullscreen(main_window); }));
    // And into full screen from outside: the next toggle leaves it.
    gtk_window_unfullscreen(GTK_WINDOW(main_window));
    ASSERT_TRUE(Pump([&] { return !IsFullscreen(main_window); }));
    gtk_window_fullscreen(GTK_WINDOW(main_window));
    ASSERT_TRUE(Pump([&] { return IsFullscreen(main_window); }));
    GtkWidget *toggle = MenuItems(Children(GTK_WIDGET(HeaderBar(main_window))).back()).at(0);
    gtk_menu_item_activate(GTK_MENU_ITEM(toggle));
    ASSERT_TRUE(Pump([&] { return !IsFullscreen(main_window); }));
    gtk_menu_item_activate(GTK_MENU_ITEM(toggle));
    ASSERT_TRUE(Pump([&] { return IsFullscreen(main_window); }));

    // A display window's button and accelerators toggle it; twice leaves it
    // windowed with the "enter" face.
    ASSERT_TRUE(Pump([] { return DisplayWindow(1) != nullptr; }));
    GtkWidget *second = DisplayWindow(1);
    auto *button =
        static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(second), "quorvel-fullscreen-button"));
    gtk_button_clicked(GTK_BUTTON(button));
    EXPECT_EQ(FullscreenData(second), 1);
    EXPECT_EQ(IconName(button), "view-restore-symbolic");
    EXPECT_EQ(Tooltip(button), "Exit fullscreen");
    gtk_button_clicked(GTK_BUTTON(button));
    EXPECT_EQ(FullscreenData(second), 0);
    EXPECT_EQ(IconName(button), "view-fullscreen-symbolic");
    EXPECT_EQ(Tooltip(button), "Enter fullscreen");
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(second), GDK_KEY_F11, GdkModifierType(0)));
    EXPECT_EQ(FullscreenData(second), 1);
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(second), GDK_KEY_Return,
                                          GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK)));
    EXPECT_EQ(FullscreenData(second), 0);
    // The display window has no window-state handler: the window manager
    // changes nothing in its flag.
    gtk_window_fullscreen(GTK_WINDOW(second));
    ASSERT_TRUE(Pump([&] { return IsFullscreen(second); }));
    EXPECT_EQ(FullscreenData(second), 0);
  });
  EXPECT_EQ(outcome.result, std::nullopt);

  // Kiosk mode: only the main window starts full screen.
  SpiceTestServer kiosk_server(TwoDisplays());
  Launch kiosk_launch = On(kiosk_server.Uri());
  kiosk_launch.kiosk = 1;
  Outcome kiosk = RunViewer(kiosk_launch, [&] {
    GtkWidget *main_window = MainWindow();
    ASSERT_TRUE(Pump([&] { return IsFullscreen(main_window); }));
    ASSERT_TRUE(WaitUntilUp());
    GtkWidget *second = DisplayWindow(1);
    EXPECT_EQ(g_object_get_data(G_OBJECT(second), "quorvel-fullscreen"), nullptr);
    ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(second); }));
    EXPECT_FALSE(IsFullscreen(second));
    EXPECT_NE(HeaderBar(main_window), nullptr);
    SendKey(main_window, GDK_KEY_F11, 0);
    EXPECT_TRUE(Pump([&] { return !IsFullscreen(main_window); }));
  });
  EXPECT_EQ(kiosk.result, std::nullopt);
}

// --- Hotkeys, the exit shortcut, About --------------------------------------

struct HotkeyCase {
  const char *label;
  std::vector<std::pair<bool, guint>> calls;
  // What the guest's keyboard receives, as QEMU names the keys.
  std::vector<std::string> keys;
};

TEST(ViewerTest, HotkeysAndExitShortcut) {
  const HotkeyCase cases[] = {
      {"Send Ctrl+Alt+Del",
       {{true, 0x1D}, {true, 0x38}, {true, 0x53}, {false, 0x53}, {false, 0x38}, {false, 0x1D}},
       {"+ctrl", "+alt", "+kp_decimal", "-kp_decimal", "-alt", "-ctrl"}},
      {"Send Win+L",
       {{true, 0x15B}, {true, 0x26}, {false, 0x26}, {false, 0x15B}},
       {"+meta_l", "+l", "-l", "-meta_l"}},
      {"Send Ctrl+Alt+Backspace",
       {{true, 0x1D}, {true, 0x38}, {true, 0x0E}, {false, 0x0E}, {false, 0x38}, {false, 0x1D}},
       {"+ctrl", "+alt", "+backspace", "-backspace", "-alt", "-ctrl"}},
      {"Send Print Screen", {{true, 0x137}, {false, 0x137}}, {"+print", "-print"}},
      {"Send Ctrl+F1",
       {{true, 0x1D}, {true, 0x3B}, {false, 0x3B}, {false, 0x1D}},
       {"+ctrl", "+f1", "-f1", "-ctrl"}},
      {"Send Ctrl+Alt+F1",
       {{true, 0x1D}, {true, 0x38}, {true, 0x3B}, {false, 0x3B}, {false, 0x38}, {false, 0x1D}},
       {"+ctrl", "+alt", "+f1", "-f1", "-alt", "-ctrl"}},
      {"Send Alt+F4",
       {{true, 0x38}, {true, 0x3E}, {false, 0x3E}, {false, 0x38}},
       {"+alt", "+f4", "-f4", "-alt"}},
  };
  QemuOptions options;
  options.trace_keys = true;
  Qemu qemu(options);
  Outcome outcome = RunViewer(On(qemu.Uri()), [&] {
    ASSERT_TRUE(WaitUntilUp(1));
    std::vector<GtkWidget *> items = HotkeyItems();
    ASSERT_EQ(items.size(), std::size(cases));
    for (size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(cases[i].label);
      EXPECT_EQ(Label(items[i]), cases[i].label);
      KeyCalls().clear();
      const size_t before = qemu.KeysReceived().size();
      gtk_menu_item_activate(GTK_MENU_ITEM(items[i]));
      EXPECT_EQ(KeyCalls(), cases[i].calls);
      // The keys reach the guest through the server, after the handler.
      std::vector<std::string> received;
      Pump([&] {
        std::vector<std::string> all = qemu.KeysReceived();
        received.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        return received.size() >= cases[i].keys.size();
      });
      EXPECT_EQ(received, cases[i].keys);
    }

    // About: one dialog per main window, presented again on a second request.
    GtkWidget *about_item = MenuItems(Children(GTK_WIDGET(HeaderBar(MainWindow()))).back()).at(3);
    gtk_menu_item_activate(GTK_MENU_ITEM(about_item));
    gtk_menu_item_activate(GTK_MENU_ITEM(about_item));
    std::vector<GtkWidget *> abouts = Toplevels(GTK_TYPE_ABOUT_DIALOG);
    ASSERT_EQ(abouts.size(), 1u);
    GtkAboutDialog *about = GTK_ABOUT_DIALOG(abouts[0]);
    EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Quorvel Display");
    EXPECT_STREQ(gtk_about_dialog_get_logo_icon_name(about), "io.lumbrix.Quorvel");
    EXPECT_STREQ(gtk_about_dialog_get_comments(about),
                 "SPICE display viewer for Quorvel virtual machines.");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), GTK_WINDOW(MainWindow()));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(about)));

    // Without the inputs channel the items are greyed out, and sending only
    // warns. The session announces the channel's departure only on its
    // disconnect, after the viewer has let go, so the announcement is made
    // here.
    SpiceChannel *inputs = Channel(SPICE_TYPE_INPUTS_CHANNEL, 0);
    ASSERT_NE(inputs, nullptr);
    g_signal_emit_by_name(Session(), "channel-destroy", inputs);
    EXPECT_FALSE(InputsArrived());
    {
      ExpectedLog not_ready(nullptr, "SPICE inputs channel not ready for hotkey");
      KeyCalls().clear();
      gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));
      EXPECT_EQ(not_ready.Count(), 1);
      EXPECT_TRUE(KeyCalls().empty());
    }

    // The exit shortcut ends the viewer; the About dialog goes with it.
    g_signal_emit_by_name(DisplayWidget(MainWindow()), "grab-keys-pressed");
    EXPECT_TRUE(Pump([] { return MainWindow() == nullptr; }));
    EXPECT_TRUE(Toplevels(GTK_TYPE_ABOUT_DIALOG).empty());
  });
  EXPECT_EQ(outcome.result, std::nullopt);

  // The exit shortcut seen by a display window's widget ends the whole
  // viewer too.
  SpiceTestServer server(TwoDisplays());
  outcome = RunViewer(On(server.Uri()), [&] {
    ASSERT_TRUE(WaitUntilUp());
    g_signal_emit_by_name(DisplayWidget(DisplayWindow(1)), "grab-keys-pressed");
    EXPECT_TRUE(Pump([] { return MainWindow() == nullptr; }));
    EXPECT_EQ(DisplayWindowCount(), 0);
  });
  EXPECT_EQ(outcome.result, std::nullopt);
}

// --- Runs that end before or at connecting ----------------------------------

TEST(ViewerTest, RunsThatCannotConnect) {
  {
    SCOPED_TRACE("refused by spice_session_connect");
    RefuseConnect(true);
    Outcome outcome = RunViewer(On("spice+unix:///nonexistent/socket"));
    RefuseConnect(false);
    EXPECT_EQ(outcome.result, "failed to initiate SPICE session");
    EXPECT_EQ(outcome.windows_mapped, 0);
    EXPECT_EQ(MainWindow(), nullptr);
  }
  // A URI that names no port never reaches the SPICE library, which would
  // only warn and connect nowhere; no window shows.
  const char *const without_port[] = {
      "spice://",
      "spice://127.0.0.1",
      "spice://[::1]/",
      "spice://127.0.0.1:",
      "spice://user@127.0.0.1?port=",
      // spice+tls:// takes its port from the authority only.
      "spice+tls://127.0.0.1?tls-port=1",
  };
  for (const char *uri : without_port) {
    SCOPED_TRACE(uri);
    Outcome outcome = RunViewer(On(uri));
    EXPECT_EQ(outcome.result, std::string("missing port in SPICE URI \"") + uri + "\"");
    EXPECT_EQ(outcome.windows_mapped, 0);
  }
  // A port in either place goes to the library, which tries it.
  const char *const with_port[] = {"spice://127.0.0.1:1", "spice://127.0.0.1/?tls-port=;port=1"};
  for (const char *uri : with_port) {
    SCOPED_TRACE(uri);
    Outcome outcome =
        RunViewer(On(uri), [] { EXPECT_TRUE(Pump([] { return MainWindow() == nullptr; })); });
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_NE(outcome.result->find("Connection refused"), std::string::npos) << *outcome.result;
  }
  {
    SCOPED_TRACE("socket with nothing listening");
    qd::testing::TempDir dir;
    Outcome outcome = RunViewer(On("spice+unix://" + dir.Sub("none.sock")),
                                [] { EXPECT_TRUE(Pump([] { return MainWindow() == nullptr; })); });
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_NE(outcome.result->find("No such file or directory"), std::string::npos)
        << *outcome.result;
  }
}

TEST(ViewerTest, ApplicationQuitElsewhereStillTearsDown) {
  // The application can be told to quit past the viewer (by a tool, say);
  // the entry still tears the run down before its options go.
  Qemu qemu;
  Outcome outcome = RunViewer(On(qemu.Uri()), [&] {
    ASSERT_TRUE(WaitUntilUp(1));
    g_application_quit(g_application_get_default());
    LeaveViewerRunning();
  });
  EXPECT_TRUE(outcome.script_ran);
  EXPECT_EQ(outcome.result, std::nullopt);
  EXPECT_TRUE(Toplevels(GTK_TYPE_APPLICATION_WINDOW).empty());
}

TEST(ViewerTest, UsbManagerIsRetriedAtTheNextUsbredirChannel) {
  Qemu qemu;
  const int before = UsbManagerCalls();
  FailNextUsbManager();
  StandInUsbManager(true);
  ExpectedLog failed(nullptr, "Failed to acquire USB manager: no USB in this test");
  // The server has no USB redirection and hangs up on the test's channels.
  ExpectedLog refused("GSpice", "incomplete link header", LogMatch::kPart);
  RunViewer(On(qemu.Uri()), [&] {
    // The viewer asks for the manager once the guest's first frame is on
    // screen.
    ASSERT_TRUE(WaitUntilUp(1));
    ASSERT_TRUE(Pump([&] { return UsbManagerCalls() == before + 1; }));
    EXPECT_EQ(failed.Count(), 1);
    SpiceSession *session = Session();
    ASSERT_NE(session, nullptr);
    int announced = 0;
    const gulong watch = g_signal_connect(
        session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, int *count) {
          if (SPICE_IS_USBREDIR_CHANNEL(channel)) ++*count;
        }),
        &announced);
    // The library announces a channel it makes (and owns); the viewer tries
    // again then, and once it has the manager, further channels change nothing.
    SpiceChannel *first = spice_channel_new(session, SPICE_CHANNEL_USBREDIR, 7);
    ASSERT_TRUE(Pump([&] { return announced == 1; }));
    EXPECT_EQ(UsbManagerCalls(), before + 2);
    SpiceChannel *second = spice_channel_new(session, SPICE_CHANNEL_USBREDIR, 8);
    ASSERT_TRUE(Pump([&] { return announced == 2; }));
    EXPECT_EQ(UsbManagerCalls(), before + 2);
    g_signal_handler_disconnect(session, watch);
    // The library links them; cut off while linking, it would lose their
    // connection objects.
    EXPECT_TRUE(Pump([&] { return ChannelReported(first) && ChannelReported(second); }));
  });
  StandInUsbManager(false);
}

}  // namespace
}  // namespace qd::viewer_test
