// The kiosk session page's widgets. Everything follows the desktop's theme:
// standard widgets and style classes, no colours of our own; only the sizes
// grow with the window.
#include "cmd/quorvel-display/viewer/kiosk_page.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>

namespace {

constexpr char kPageClass[] = "quorvel-kiosk-page";
constexpr char kNameClass[] = "quorvel-kiosk-name";
constexpr char kHeadingClass[] = "quorvel-kiosk-heading";
// The page's own style provider, which fit() rewrites.
constexpr char kCssKey[] = "quorvel-kiosk-css";
// The scale that fit() last applied, in hundredths.
constexpr char kScaleKey[] = "quorvel-kiosk-scale";

// The page's boxes, as object data on the page, and each box's spacing at
// scale 1, as object data on the box: fit() scales the spacing with the text.
constexpr char kSpacingKey[] = "quorvel-kiosk-spacing";
constexpr const char *kBoxKeys[] = {"quorvel-kiosk-content", "quorvel-kiosk-progress-box",
                                    "quorvel-kiosk-failure-box", "quorvel-kiosk-buttons"};

// The window size the page is laid out for at scale 1.
constexpr int kBaseWidth = 1024;
constexpr int kBaseHeight = 768;
constexpr double kMaxScale = 3.0;
// The bar's width at scale 1, in pixels.
constexpr int kBarWidth = 420;

// Without a fraction to show, the bar pulses: a step every kPulseMs while it
// is on screen. A bar and not a spinner: the theme draws its spinner from an
// SVG icon, whose loader and library cost the page's first frame tens of
// milliseconds.
constexpr guint kPulseMs = 50;
constexpr double kPulseStep = 0.04;
// Whether the bar pulses, and its pulse timer while it runs.
constexpr char kPulsingKey[] = "quorvel-kiosk-pulsing";
constexpr char kPulseSourceKey[] = "quorvel-kiosk-pulse-source";

GtkWidget *part(GtkWidget *page, const char *key) {
  return static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(page), key));
}

// A box of the page, registered under `key`, whose spacing grows with it.
GtkWidget *page_box(GtkWidget *page, const char *key, int spacing) {
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing);
  g_object_set_data(G_OBJECT(box), kSpacingKey, GINT_TO_POINTER(spacing));
  g_object_set_data(G_OBJECT(page), key, box);
  return box;
}

// A label that wraps within `chars` characters of its own font, and is never
// narrower than half that: a wrapping label may otherwise shrink to one
// character, and the window, which must fit its height at that width, would
// grow beyond the screen. Its size comes from CSS, never from Pango
// attributes: GTK measures a wrapping label in the widget's own font.
GtkWidget *wrapping_label(const char *text, int chars, const char *style_class) {
  GtkWidget *label = gtk_label_new(text);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_width_chars(GTK_LABEL(label), chars / 2);
  gtk_label_set_max_width_chars(GTK_LABEL(label), chars);
  if (style_class != nullptr) {
    gtk_style_context_add_class(gtk_widget_get_style_context(label), style_class);
  }
  return label;
}

void set_role(GtkWidget *widget, AtkRole role) {
  atk_object_set_role(gtk_widget_get_accessible(widget), role);
}

// CSS wants a point for the decimal separator, whatever the locale says.
std::string css_number(double value) {
  char text[G_ASCII_DTOSTR_BUF_SIZE];
  return g_ascii_formatd(text, sizeof text, "%.1f", value);
}

// The theme's font size in points, which the page's own sizes multiply.
double theme_font_points(GtkWidget *page) {
  g_autofree char *font = nullptr;
  g_object_get(gtk_widget_get_settings(page), "gtk-font-name", &font, nullptr);
  double points = 11;
  if (font != nullptr) {
    PangoFontDescription *description = pango_font_description_from_string(font);
    const int size = pango_font_description_get_size(description);
    if (size > 0 && !pango_font_description_get_size_is_absolute(description)) {
      points = static_cast<double>(size) / PANGO_SCALE;
    }
    pango_font_description_free(description);
  }
  return points;
}

// The bar moves while it pulses and is mapped, and never after it is gone.
gboolean on_pulse(gpointer bar) {
  gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
  return G_SOURCE_CONTINUE;
}

void stop_pulse(GtkWidget *bar, gpointer = nullptr) {
  auto id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(bar), kPulseSourceKey));
  if (id == 0) return;
  g_source_remove(id);
  g_object_set_data(G_OBJECT(bar), kPulseSourceKey, nullptr);
}

void start_pulse(GtkWidget *bar, gpointer = nullptr) {
  if (g_object_get_data(G_OBJECT(bar), kPulseSourceKey) != nullptr ||
      g_object_get_data(G_OBJECT(bar), kPulsingKey) == nullptr || !gtk_widget_get_mapped(bar)) {
    return;
  }
  g_object_set_data(G_OBJECT(bar), kPulseSourceKey,
                    GUINT_TO_POINTER(g_timeout_add(kPulseMs, on_pulse, bar)));
}

GtkWidget *build_progress(GtkWidget *page) {
  GtkWidget *box = page_box(page, kBoxKeys[1], 18);
  GtkWidget *status = wrapping_label("", 60, nullptr);
  set_role(status, ATK_ROLE_STATUSBAR);
  GtkWidget *progress = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(progress), kPulseStep);
  gtk_widget_set_halign(progress, GTK_ALIGN_CENTER);
  g_signal_connect(progress, "map", G_CALLBACK(start_pulse), nullptr);
  g_signal_connect(progress, "unmap", G_CALLBACK(stop_pulse), nullptr);
  g_signal_connect(progress, "destroy", G_CALLBACK(stop_pulse), nullptr);
  gtk_box_pack_start(GTK_BOX(box), progress, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), status, FALSE, FALSE, 0);
  g_object_set_data(G_OBJECT(page), kKioskStatusKey, status);
  g_object_set_data(G_OBJECT(page), kKioskProgressKey, progress);
  return box;
}

GtkWidget *build_failure(GtkWidget *page) {
  GtkWidget *box = page_box(page, kBoxKeys[2], 18);
  GtkWidget *heading = wrapping_label("", 40, kHeadingClass);
  set_role(heading, ATK_ROLE_HEADING);
  GtkWidget *error = wrapping_label("", 60, nullptr);
  GtkWidget *buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_CENTER);
  gtk_box_set_spacing(GTK_BOX(buttons), 12);
  g_object_set_data(G_OBJECT(buttons), kSpacingKey, GINT_TO_POINTER(12));
  g_object_set_data(G_OBJECT(page), kBoxKeys[3], buttons);
  gtk_widget_set_margin_top(buttons, 12);
  GtkWidget *close = gtk_button_new_with_mnemonic("Close");
  GtkWidget *try_again = gtk_button_new_with_label("Try Again");
  gtk_style_context_add_class(gtk_widget_get_style_context(try_again),
                              GTK_STYLE_CLASS_SUGGESTED_ACTION);
  gtk_widget_set_can_default(try_again, TRUE);
  gtk_container_add(GTK_CONTAINER(buttons), close);
  gtk_container_add(GTK_CONTAINER(buttons), try_again);
  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), error, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  g_object_set_data(G_OBJECT(page), kKioskHeadingKey, heading);
  g_object_set_data(G_OBJECT(page), kKioskErrorKey, error);
  g_object_set_data(G_OBJECT(page), kKioskTryAgainKey, try_again);
  g_object_set_data(G_OBJECT(page), kKioskCloseKey, close);
  return box;
}

}  // namespace

GtkWidget *quorvel_kiosk_page_new(const char *name) {
  GtkWidget *page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(page), kPageClass);
  GtkWidget *content = page_box(page, kBoxKeys[0], 36);
  gtk_widget_set_halign(content, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(content, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(content, TRUE);
  gtk_widget_set_margin_start(content, 24);
  gtk_widget_set_margin_end(content, 24);

  GtkWidget *title = wrapping_label(name, 30, kNameClass);
  set_role(title, ATK_ROLE_HEADING);
  g_object_set_data(G_OBJECT(page), kKioskNameKey, title);

  GtkWidget *states = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(states), GTK_STACK_TRANSITION_TYPE_NONE);
  gtk_stack_set_homogeneous(GTK_STACK(states), FALSE);
  gtk_stack_add_named(GTK_STACK(states), build_progress(page), kKioskProgressState);
  gtk_stack_add_named(GTK_STACK(states), build_failure(page), kKioskFailureState);
  g_object_set_data(G_OBJECT(page), kKioskStatesKey, states);

  gtk_box_pack_start(GTK_BOX(content), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), states, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page), content, TRUE, TRUE, 0);
  gtk_widget_show_all(page);
  gtk_stack_set_visible_child_name(GTK_STACK(states), kKioskProgressState);
  return page;
}

void quorvel_kiosk_page_set_name(GtkWidget *page, const char *name) {
  gtk_label_set_text(GTK_LABEL(part(page, kKioskNameKey)), name != nullptr ? name : "");
}

void quorvel_kiosk_page_show_status(GtkWidget *page, const char *text, double fraction) {
  gtk_label_set_text(GTK_LABEL(part(page, kKioskStatusKey)), text != nullptr ? text : "");
  GtkWidget *progress = part(page, kKioskProgressKey);
  AtkObject *accessible = gtk_widget_get_accessible(progress);
  if (fraction >= 0) {
    g_object_set_data(G_OBJECT(progress), kPulsingKey, nullptr);
    stop_pulse(progress);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress), std::min(fraction, 1.0));
    atk_object_set_name(accessible, "Time waited for the machine's display");
  } else {
    // The first step at once: until then the bar would look empty.
    if (g_object_get_data(G_OBJECT(progress), kPulsingKey) == nullptr) {
      gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progress));
    }
    g_object_set_data(G_OBJECT(progress), kPulsingKey, GINT_TO_POINTER(1));
    start_pulse(progress);
    atk_object_set_name(accessible, "Working");
  }
  gtk_stack_set_visible_child_name(GTK_STACK(part(page, kKioskStatesKey)), kKioskProgressState);
}

void quorvel_kiosk_page_show_failure(GtkWidget *page, const char *heading, const char *text) {
  gtk_label_set_text(GTK_LABEL(part(page, kKioskHeadingKey)), heading);
  gtk_label_set_text(GTK_LABEL(part(page, kKioskErrorKey)), text);
  gtk_stack_set_visible_child_name(GTK_STACK(part(page, kKioskStatesKey)), kKioskFailureState);
  GtkWidget *try_again = part(page, kKioskTryAgainKey);
  gtk_widget_grab_default(try_again);
  gtk_widget_grab_focus(try_again);
}

gboolean quorvel_kiosk_page_failure_shown(GtkWidget *page) {
  return g_strcmp0(gtk_stack_get_visible_child_name(GTK_STACK(part(page, kKioskStatesKey))),
                   kKioskFailureState) == 0;
}

void quorvel_kiosk_page_fit(GtkWidget *page, int width, int height) {
  const double scale = std::clamp(
      std::min(static_cast<double>(width) / kBaseWidth, static_cast<double>(height) / kBaseHeight),
      1.0, kMaxScale);
  // Steps of a tenth: finer ones would only restyle the page for nothing
  // while the window manager settles its size.
  const int hundredths = static_cast<int>(std::lround(scale * 10)) * 10;
  if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(page), kScaleKey)) == hundredths) return;
  g_object_set_data(G_OBJECT(page), kScaleKey, GINT_TO_POINTER(hundredths));

  auto *css = static_cast<GtkCssProvider *>(g_object_get_data(G_OBJECT(page), kCssKey));
  if (css == nullptr) {
    css = gtk_css_provider_new();
    // A provider on a widget's own style context styles that widget alone:
    // the page (whose descendants inherit its size), the two headings and
    // the buttons.
    for (GtkWidget *widget : {page, part(page, kKioskNameKey), part(page, kKioskHeadingKey),
                              part(page, kKioskTryAgainKey), part(page, kKioskCloseKey)}) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_set_data_full(G_OBJECT(page), kCssKey, css, g_object_unref);
  }
  const double points = theme_font_points(page) * hundredths / 100;
  g_autofree char *rules = g_strdup_printf(
      ".%s { font-size: %spt; }\n"
      ".%s { font-size: %spt; font-weight: bold; }\n"
      ".%s { font-size: %spt; font-weight: bold; }\n"
      "button { padding: %dpx %dpx; }\n",
      kPageClass, css_number(points).c_str(), kNameClass, css_number(points * 2).c_str(),
      kHeadingClass, css_number(points * 1.25).c_str(), 6 * hundredths / 100,
      16 * hundredths / 100);
  gtk_css_provider_load_from_data(css, rules, -1, nullptr);

  for (const char *key : kBoxKeys) {
    GtkWidget *box = part(page, key);
    const int spacing = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(box), kSpacingKey));
    gtk_box_set_spacing(GTK_BOX(box), spacing * hundredths / 100);
  }
  gtk_widget_set_margin_top(part(page, kBoxKeys[3]), 12 * hundredths / 100);

  const int bar = kBarWidth * hundredths / 100;
  gtk_widget_set_size_request(part(page, kKioskProgressKey), bar, -1);
}
