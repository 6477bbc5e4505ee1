// The header bars of the main window and the display windows, the main
// window's menus, full screen, and the keys that the viewer's windows handle
// themselves.
#include "cmd/quorvel-display/viewer/chrome.h"

#include "cmd/quorvel-display/viewer/monitors.h"
#include "cmd/quorvel-display/viewer/tools.h"

namespace {

// Object data keys on display windows.
constexpr char kFullscreenKey[] = "quorvel-fullscreen";
constexpr char kFullscreenButtonKey[] = "quorvel-fullscreen-button";
// The monitor that a display window fills, when it has one; a reference.
constexpr char kMonitorKey[] = "quorvel-fullscreen-monitor";

// The subtitle of every header bar.
constexpr char kReleaseHint[] = "Press Ctrl+Alt+Q to release the cursor and close the viewer";

bool has_title(const ViewerOptions *options) {
  return !options->title.empty();
}

GtkWidget *header_bar_new(const char *title) {
  GtkWidget *header_bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_bar), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(header_bar), title);
  gtk_header_bar_set_subtitle(GTK_HEADER_BAR(header_bar), kReleaseHint);
  return header_bar;
}

// --- The main window's controls ----------------------------------------------

// The first of the icons that the theme has, or none.
GtkWidget *themed_image(const char *icon, const char *fallback) {
  GtkIconTheme *theme = gtk_icon_theme_get_default();
  const char *names[] = {icon, fallback};
  for (const char *name : names) {
    if (theme != nullptr && gtk_icon_theme_has_icon(theme, name)) {
      return gtk_image_new_from_icon_name(name, GTK_ICON_SIZE_BUTTON);
    }
  }
  return nullptr;
}

// Gives the button the first icon the theme has, else the label.
void set_button_face(GtkButton *button, const char *icon, const char *fallback, const char *label) {
  if (GtkWidget *image = themed_image(icon, fallback)) {
    gtk_button_set_image(button, image);
  } else {
    gtk_button_set_label(button, label);
  }
}

GtkWidget *add_menu_item(GtkWidget *menu, const char *label, GCallback activate,
                         ViewerState *state) {
  GtkWidget *item = gtk_menu_item_new_with_label(label);
  if (activate != nullptr) g_signal_connect(item, "activate", activate, state);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GtkWidget *build_keys_button(ViewerState *state) {
  GtkWidget *menu = gtk_menu_new();
  GtkWidget *heading = add_menu_item(menu, "Hotkeys", nullptr, state);
  gtk_widget_set_sensitive(heading, FALSE);
  for (int i = 0; i < QUORVEL_HOTKEY_COUNT; ++i) {
    GtkWidget *item = add_menu_item(menu, kHotkeys[i].label, G_CALLBACK(on_hotkey_activate), state);
    g_object_set_data(G_OBJECT(item), kHotkeyKey, const_cast<Hotkey *>(&kHotkeys[i]));
    state->chrome.hotkey_items[i] = item;
  }
  gtk_widget_show_all(menu);

  GtkWidget *button = gtk_menu_button_new();
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
  gtk_widget_set_tooltip_text(button, "Send common hotkeys");
  set_button_face(GTK_BUTTON(button), "preferences-desktop-keyboard-shortcuts-symbolic",
                  "preferences-desktop-keyboard-shortcuts", "Keys");
  return button;
}

GtkWidget *build_tool_button(const char *icon, const char *fallback, const char *label,
                             const char *tooltip, GCallback clicked, ViewerState *state) {
  GtkWidget *button = gtk_button_new();
  set_button_face(GTK_BUTTON(button), icon, fallback, label);
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  gtk_widget_set_tooltip_text(button, tooltip);
  g_signal_connect(button, "clicked", clicked, state);
  return button;
}

void toggle_main_fullscreen(ViewerState *state) {
  // The flag changes at once; the window manager's answer arrives later as a
  // window-state event and overwrites it.
  if (state->chrome.fullscreen) {
    gtk_window_unfullscreen(GTK_WINDOW(state->main_window));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(state->main_window));
  }
  state->chrome.fullscreen = !state->chrome.fullscreen;
}

void on_toggle_fullscreen_activate(GtkMenuItem *, ViewerState *state) {
  toggle_main_fullscreen(state);
}

GtkWidget *build_main_menu_button(ViewerState *state) {
  GtkWidget *menu = gtk_menu_new();
  add_menu_item(menu, "Toggle Fullscreen (F11)", G_CALLBACK(on_toggle_fullscreen_activate), state);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_menu_item(menu, "Keyboard Shortcuts", G_CALLBACK(on_shortcuts_activate), state);
  add_menu_item(menu, "About", G_CALLBACK(on_about_activate), state);
  gtk_widget_show_all(menu);

  GtkWidget *button = gtk_menu_button_new();
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
  gtk_button_set_image(GTK_BUTTON(button),
                       gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  return button;
}

void add_title_widget(ViewerState *state, GtkWidget *widget, GtkPackType pack) {
  state->chrome.title_widgets.push_back(widget);
  gtk_widget_show(widget);
  state->host->AddTitleWidget(widget, pack);
}

void pack_main_controls(ViewerState *state) {
  ViewerChrome &chrome = state->chrome;
  add_title_widget(state, build_keys_button(state), GTK_PACK_START);
  chrome.share_button =
      build_tool_button("document-send-symbolic", "folder-documents-symbolic", "Share",
                        "Share a file with this Windows VM", G_CALLBACK(on_share_clicked), state);
  add_title_widget(state, chrome.share_button, GTK_PACK_START);
  chrome.files_button =
      build_tool_button("view-list-symbolic", "folder-documents-symbolic", "Files",
                        "View shared files", G_CALLBACK(on_files_clicked), state);
  add_title_widget(state, chrome.files_button, GTK_PACK_START);
  add_title_widget(state, build_main_menu_button(state), GTK_PACK_END);
}

// --- Display windows' full screen ----------------------------------------------

// Shows a display window's full-screen state on its button.
void show_fullscreen_state(GtkWidget *window, GtkWidget *button, bool fullscreen) {
  g_object_set_data(G_OBJECT(window), kFullscreenKey, GINT_TO_POINTER(fullscreen ? 1 : 0));
  if (button == nullptr) return;
  GtkWidget *image = gtk_button_get_image(GTK_BUTTON(button));
  if (GTK_IS_IMAGE(image)) {
    gtk_image_set_from_icon_name(GTK_IMAGE(image),
                                 fullscreen ? "view-restore-symbolic" : "view-fullscreen-symbolic",
                                 GTK_ICON_SIZE_BUTTON);
  }
  gtk_widget_set_tooltip_text(button, fullscreen ? "Exit fullscreen" : "Enter fullscreen");
}

// A display window's full-screen state is its own object data; the window
// manager's view of it is not followed.
void toggle_window_fullscreen(GtkWidget *window, GtkWidget *button) {
  const bool was_fullscreen = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kFullscreenKey));
  if (was_fullscreen) {
    gtk_window_unfullscreen(GTK_WINDOW(window));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(window));
  }
  show_fullscreen_state(window, button, !was_fullscreen);
}

void fullscreen_on_its_monitor(GtkWidget *window) {
  auto *monitor = static_cast<GdkMonitor *>(g_object_get_data(G_OBJECT(window), kMonitorKey));
  if (monitor == nullptr) return;
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(window), gtk_widget_get_screen(window),
                                   quorvel_monitor_number(monitor));
}

// A window manager may place a full-screen request made before the window is
// mapped on another monitor, and a kiosk compositor may ignore it; asked again
// once the window is mapped, it holds. Unless the person has left full screen
// meanwhile.
gboolean on_display_window_map(GtkWidget *window, GdkEvent *, gpointer) {
  if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kFullscreenKey))) {
    fullscreen_on_its_monitor(window);
  }
  return FALSE;
}

// The button sits in the window's header bar, so the window outlives every
// click on it.
void on_fullscreen_button_clicked(GtkButton *button, GtkWidget *window) {
  toggle_window_fullscreen(window, GTK_WIDGET(button));
}

// --- Keys and window state of both window kinds ----------------------------------

void toggle_fullscreen(GtkWidget *window, ViewerState *state) {
  if (window == state->main_window) {
    toggle_main_fullscreen(state);
  } else {
    toggle_window_fullscreen(window, static_cast<GtkWidget *>(g_object_get_data(
                                         G_OBJECT(window), kFullscreenButtonKey)));
  }
}

gboolean on_window_state_event(GtkWidget *, GdkEventWindowState *event, ViewerState *state) {
  state->chrome.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean on_key_press(GtkWidget *window, GdkEventKey *event, ViewerState *state) {
  const guint keyval = event->keyval;
  // On X11 the Super key arrives as a real modifier (Mod4); mapping the real
  // modifiers onto the virtual ones lets Super+F11 reach the guest.
  guint modifiers = event->state;
  gdk_keymap_add_virtual_modifiers(gdk_keymap_get_for_display(gtk_widget_get_display(window)),
                                   reinterpret_cast<GdkModifierType *>(&modifiers));
  const bool control = (modifiers & GDK_CONTROL_MASK) != 0;
  const bool alt = (modifiers & GDK_MOD1_MASK) != 0;

  if (keyval == GDK_KEY_question && control) {
    on_shortcuts_activate(window, state);
    return TRUE;
  }
  if (gdk_keyval_to_upper(keyval) == GDK_KEY_Q && control) {
    if (window == state->main_window) {
      quorvel_viewer_close(state);
    } else {
      gtk_window_close(GTK_WINDOW(window));
    }
    return TRUE;
  }
  const guint blocking = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
  if ((keyval == GDK_KEY_F11 && (modifiers & blocking) == 0) ||
      ((keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter) && control && alt)) {
    toggle_fullscreen(window, state);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void quorvel_add_main_window_chrome(ViewerState *state) {
  GtkWidget *window = state->main_window;
  state->host->SetTitles(has_title(state->options) ? state->options->title.c_str() : "Display",
                         kReleaseHint);
  pack_main_controls(state);

  state->chrome.fullscreen = state->options->kiosk;
  if (state->options->kiosk) gtk_window_fullscreen(GTK_WINDOW(window));
  // The inputs channel may have come before the window.
  quorvel_set_hotkeys_sensitive(state, bool(state->channels.inputs));

  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), state);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state_event), state);
}

void quorvel_remove_main_window_chrome(ViewerState *state) {
  ViewerChrome &chrome = state->chrome;
  g_signal_handlers_disconnect_by_data(state->main_window, state);
  for (GtkWidget *widget : std::exchange(chrome.title_widgets, {})) {
    // A menu button's popup is a window of its own, which may outlive the
    // button; its items carry the state.
    if (GTK_IS_MENU_BUTTON(widget)) {
      if (GtkMenu *popup = gtk_menu_button_get_popup(GTK_MENU_BUTTON(widget))) {
        gtk_widget_destroy(GTK_WIDGET(popup));
      }
    }
    gtk_widget_destroy(widget);
  }
  chrome = {};
}

void quorvel_add_display_window_chrome(ViewerState *state, GtkWidget *window, int id) {
  const ViewerOptions *options = state->options;
  const bool titled = has_title(options);
  g_autofree char *window_title =
      g_strdup_printf("%s (Display %d)", titled ? options->title.c_str() : "Display", id + 1);
  gtk_window_set_title(GTK_WINDOW(window), window_title);

  g_autofree char *header_title =
      titled ? g_strdup_printf("%s (Display %d)", options->title.c_str(), id + 1)
             : g_strdup_printf("Display %d", id + 1);
  GtkWidget *header_bar = header_bar_new(header_title);
  gtk_window_set_titlebar(GTK_WINDOW(window), header_bar);

  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), state);

  GtkWidget *button = gtk_button_new();
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("view-fullscreen-symbolic",
                                                                        GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_tooltip_text(button, "Toggle fullscreen with F11 or Ctrl+Alt+Enter");
  g_signal_connect(button, "clicked", G_CALLBACK(on_fullscreen_button_clicked), window);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header_bar), button);
  g_object_set_data(G_OBJECT(window), kFullscreenButtonKey, button);

  GtkAccelGroup *accel_group = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel_group);
  gtk_widget_add_accelerator(button, "clicked", accel_group, GDK_KEY_F11, GdkModifierType(0),
                             GTK_ACCEL_VISIBLE);
  gtk_widget_add_accelerator(button, "clicked", accel_group, GDK_KEY_Return,
                             GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK), GTK_ACCEL_VISIBLE);
  g_object_unref(accel_group);
}

void quorvel_set_hotkeys_sensitive(ViewerState *state, gboolean sensitive) {
  for (GtkWidget *item : state->chrome.hotkey_items) {
    if (item != nullptr) gtk_widget_set_sensitive(item, sensitive);
  }
}

void quorvel_fullscreen_display_window(GtkWidget *window, GdkMonitor *monitor) {
  g_object_set_data_full(G_OBJECT(window), kMonitorKey, g_object_ref(monitor), g_object_unref);
  fullscreen_on_its_monitor(window);
  show_fullscreen_state(
      window, static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(window), kFullscreenButtonKey)),
      true);
  g_signal_connect(window, "map-event", G_CALLBACK(on_display_window_map), nullptr);
}
