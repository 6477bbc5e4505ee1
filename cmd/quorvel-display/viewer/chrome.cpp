// The main window's header bar and menus, full screen, and the keys that the
// viewer's windows handle themselves.
#include "cmd/quorvel-display/viewer/viewer_internal.h"

namespace {

struct HotkeyItem {
  const char *label;
  GCallback activate;
};

const HotkeyItem kHotkeyItems[QUORVEL_HOTKEY_COUNT] = {
    {"Send Ctrl+Alt+Del", G_CALLBACK(on_send_ctrl_alt_del_activate)},
    {"Send Win+L", G_CALLBACK(on_send_win_l_activate)},
    {"Send Ctrl+Alt+Backspace", G_CALLBACK(on_send_ctrl_alt_backspace_activate)},
    {"Send Print Screen", G_CALLBACK(on_send_print_screen_activate)},
    {"Send Ctrl+F1", G_CALLBACK(on_send_ctrl_f1_activate)},
    {"Send Ctrl+Alt+F1", G_CALLBACK(on_send_ctrl_alt_f1_activate)},
    {"Send Alt+F4", G_CALLBACK(on_send_alt_f4_activate)},
};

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
    state->hotkey_items[i] =
        add_menu_item(menu, kHotkeyItems[i].label, kHotkeyItems[i].activate, state);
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

void toggle_fullscreen(GtkWidget *window, ViewerState *state) {
  if (window == state->main_window) {
    quorvel_toggle_main_fullscreen(state);
  } else if (GTK_IS_WINDOW(window)) {
    quorvel_toggle_window_fullscreen(window, static_cast<GtkWidget *>(g_object_get_data(
                                                 G_OBJECT(window), kFullscreenButtonKey)));
  }
}

}  // namespace

GtkWidget *quorvel_build_header_bar(ViewerState *state) {
  const char *title = state->options->title;
  GtkWidget *header_bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_bar), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(header_bar),
                           title != nullptr && title[0] != '\0' ? title : "Display");
  gtk_header_bar_set_subtitle(GTK_HEADER_BAR(header_bar), kReleaseHint);

  gtk_header_bar_pack_start(GTK_HEADER_BAR(header_bar), build_keys_button(state));
  state->share_button =
      build_tool_button("document-send-symbolic", "folder-documents-symbolic", "Share",
                        "Share a file with this Windows VM", G_CALLBACK(on_share_clicked), state);
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header_bar), state->share_button);
  state->files_button =
      build_tool_button("view-list-symbolic", "folder-documents-symbolic", "Files",
                        "View shared files", G_CALLBACK(on_files_clicked), state);
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header_bar), state->files_button);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header_bar), build_main_menu_button(state));
  return header_bar;
}

void quorvel_set_hotkeys_sensitive(ViewerState *state, gboolean sensitive) {
  if (state == nullptr) return;
  for (GtkWidget *item : state->hotkey_items) {
    if (item != nullptr) gtk_widget_set_sensitive(item, sensitive);
  }
}

void quorvel_toggle_main_fullscreen(ViewerState *state) {
  if (state == nullptr || state->main_window == nullptr) return;
  // The flag changes at once; the window manager's answer arrives later as a
  // window-state event and overwrites it.
  if (state->fullscreen != 0) {
    gtk_window_unfullscreen(GTK_WINDOW(state->main_window));
    state->fullscreen = 0;
  } else {
    gtk_window_fullscreen(GTK_WINDOW(state->main_window));
    state->fullscreen = 1;
  }
}

void quorvel_toggle_window_fullscreen(GtkWidget *window, GtkWidget *button) {
  if (!GTK_IS_WINDOW(window)) return;
  const bool was_fullscreen = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kFullscreenKey));
  if (was_fullscreen) {
    gtk_window_unfullscreen(GTK_WINDOW(window));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(window));
  }
  const bool now_fullscreen = !was_fullscreen;
  g_object_set_data(G_OBJECT(window), kFullscreenKey, GINT_TO_POINTER(now_fullscreen ? 1 : 0));

  if (!GTK_IS_WIDGET(button)) return;
  if (GTK_IS_BUTTON(button)) {
    GtkWidget *image = gtk_button_get_image(GTK_BUTTON(button));
    if (GTK_IS_IMAGE(image)) {
      gtk_image_set_from_icon_name(
          GTK_IMAGE(image), now_fullscreen ? "view-restore-symbolic" : "view-fullscreen-symbolic",
          GTK_ICON_SIZE_BUTTON);
    }
  }
  gtk_widget_set_tooltip_text(button, now_fullscreen ? "Exit fullscreen" : "Enter fullscreen");
}

void on_fullscreen_button_clicked(GtkButton *button, GtkWidget *window) {
  GtkWidget *sender = GTK_IS_WIDGET(button) ? GTK_WIDGET(button) : nullptr;
  if (sender == nullptr && G_IS_OBJECT(window)) {
    sender = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(window), kFullscreenButtonKey));
  }
  quorvel_toggle_window_fullscreen(window, sender);
}

void on_toggle_fullscreen_activate(GtkMenuItem *, ViewerState *state) {
  quorvel_toggle_main_fullscreen(state);
}

gboolean on_window_state_event(GtkWidget *, GdkEventWindowState *event, ViewerState *state) {
  state->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0 ? 1 : 0;
  return FALSE;
}

gboolean on_key_press(GtkWidget *window, GdkEventKey *event, ViewerState *state) {
  if (state == nullptr) return FALSE;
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
    } else if (GTK_IS_WINDOW(window)) {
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
