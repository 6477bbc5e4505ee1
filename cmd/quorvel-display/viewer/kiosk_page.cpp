// The kiosk page's widgets. Everything follows the desktop's theme:
// standard widgets and style classes, no colours of our own; only the sizes
// grow with the window.
#include "cmd/quorvel-display/viewer/kiosk_page.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

constexpr char kPageClass[] = "quorvel-kiosk-page";
constexpr char kNameClass[] = "quorvel-kiosk-name";
constexpr char kHeadingClass[] = "quorvel-kiosk-heading";
// The names of the page's two states, as its stack's children.
constexpr char kProgressState[] = "progress";
constexpr char kFailureState[] = "failure";

// The spacing of the page's boxes at scale 1: fit() scales it with the text.
constexpr int kContentSpacing = 36;
constexpr int kStateSpacing = 18;
constexpr int kButtonSpacing = 12;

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

void stop_pulse(GtkWidget *, KioskPage *page) {
  g_clear_handle_id(&page->pulse_source, g_source_remove);
}

void start_pulse(GtkWidget *bar, KioskPage *page) {
  if (page->pulse_source != 0 || !page->pulsing || !gtk_widget_get_mapped(bar)) return;
  page->pulse_source = g_timeout_add(kPulseMs, on_pulse, bar);
}

// The window is going, and the page's widgets with it.
void on_root_destroy(GtkWidget *, KioskPage *page) {
  stop_pulse(nullptr, page);
  g_signal_handlers_disconnect_by_data(page->bar, page);
  g_signal_handlers_disconnect_by_data(page->root, page);
  page->root = nullptr;
}

GtkWidget *build_progress(KioskPage *page) {
  page->progress_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, kStateSpacing);
  page->status = wrapping_label("", 60, nullptr);
  set_role(page->status, ATK_ROLE_STATUSBAR);
  page->bar = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(page->bar), kPulseStep);
  gtk_widget_set_halign(page->bar, GTK_ALIGN_CENTER);
  g_signal_connect(page->bar, "map", G_CALLBACK(start_pulse), page);
  g_signal_connect(page->bar, "unmap", G_CALLBACK(stop_pulse), page);
  gtk_box_pack_start(GTK_BOX(page->progress_box), page->bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page->progress_box), page->status, FALSE, FALSE, 0);
  return page->progress_box;
}

GtkWidget *build_failure(KioskPage *page) {
  page->failure_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, kStateSpacing);
  page->heading = wrapping_label("", 40, kHeadingClass);
  set_role(page->heading, ATK_ROLE_HEADING);
  page->error = wrapping_label("", 60, nullptr);
  page->buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(page->buttons), GTK_BUTTONBOX_CENTER);
  gtk_box_set_spacing(GTK_BOX(page->buttons), kButtonSpacing);
  gtk_widget_set_margin_top(page->buttons, kButtonSpacing);
  page->close = gtk_button_new_with_mnemonic("Close");
  page->try_again = gtk_button_new_with_label("Try Again");
  gtk_style_context_add_class(gtk_widget_get_style_context(page->try_again),
                              GTK_STYLE_CLASS_SUGGESTED_ACTION);
  gtk_widget_set_can_default(page->try_again, TRUE);
  gtk_container_add(GTK_CONTAINER(page->buttons), page->close);
  gtk_container_add(GTK_CONTAINER(page->buttons), page->try_again);
  gtk_box_pack_start(GTK_BOX(page->failure_box), page->heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page->failure_box), page->error, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page->failure_box), page->buttons, FALSE, FALSE, 0);
  return page->failure_box;
}

}  // namespace

KioskPage::~KioskPage() {
  if (root != nullptr) on_root_destroy(root, this);
  g_clear_handle_id(&pulse_source, g_source_remove);
}

std::unique_ptr<KioskPage> quorvel_kiosk_page_new(const char *name) {
  auto page = std::make_unique<KioskPage>();
  page->root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(page->root), kPageClass);
  page->content = gtk_box_new(GTK_ORIENTATION_VERTICAL, kContentSpacing);
  gtk_widget_set_halign(page->content, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(page->content, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(page->content, TRUE);
  gtk_widget_set_margin_start(page->content, 24);
  gtk_widget_set_margin_end(page->content, 24);

  page->name = wrapping_label(name, 30, kNameClass);
  set_role(page->name, ATK_ROLE_HEADING);

  page->states = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(page->states), GTK_STACK_TRANSITION_TYPE_NONE);
  gtk_stack_set_homogeneous(GTK_STACK(page->states), FALSE);
  gtk_stack_add_named(GTK_STACK(page->states), build_progress(page.get()), kProgressState);
  gtk_stack_add_named(GTK_STACK(page->states), build_failure(page.get()), kFailureState);

  gtk_box_pack_start(GTK_BOX(page->content), page->name, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page->content), page->states, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page->root), page->content, TRUE, TRUE, 0);
  g_signal_connect(page->root, "destroy", G_CALLBACK(on_root_destroy), page.get());
  gtk_widget_show_all(page->root);
  gtk_stack_set_visible_child_name(GTK_STACK(page->states), kProgressState);
  return page;
}

void quorvel_kiosk_page_set_name(KioskPage *page, const char *name) {
  gtk_label_set_text(GTK_LABEL(page->name), name != nullptr ? name : "");
}

void quorvel_kiosk_page_show_status(KioskPage *page, const char *text, double fraction) {
  gtk_label_set_text(GTK_LABEL(page->status), text != nullptr ? text : "");
  AtkObject *accessible = gtk_widget_get_accessible(page->bar);
  if (fraction >= 0) {
    page->pulsing = false;
    stop_pulse(page->bar, page);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(page->bar), std::min(fraction, 1.0));
    atk_object_set_name(accessible, "Time waited for the machine's display");
  } else {
    // The first step at once: until then the bar would look empty.
    if (!page->pulsing) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(page->bar));
    page->pulsing = true;
    start_pulse(page->bar, page);
    atk_object_set_name(accessible, "Working");
  }
  gtk_stack_set_visible_child(GTK_STACK(page->states), page->progress_box);
}

void quorvel_kiosk_page_show_failure(KioskPage *page, const char *heading, const char *text) {
  gtk_label_set_text(GTK_LABEL(page->heading), heading);
  gtk_label_set_text(GTK_LABEL(page->error), text);
  gtk_stack_set_visible_child(GTK_STACK(page->states), page->failure_box);
  gtk_widget_grab_default(page->try_again);
  gtk_widget_grab_focus(page->try_again);
}

bool quorvel_kiosk_page_failure_shown(const KioskPage *page) {
  return gtk_stack_get_visible_child(GTK_STACK(page->states)) == page->failure_box;
}

void quorvel_kiosk_page_fit(KioskPage *page, int width, int height) {
  const double scale = std::clamp(
      std::min(static_cast<double>(width) / kBaseWidth, static_cast<double>(height) / kBaseHeight),
      1.0, kMaxScale);
  // Steps of a tenth: finer ones would only restyle the page for nothing
  // while the window manager settles its size.
  const int hundredths = static_cast<int>(std::lround(scale * 10)) * 10;
  if (page->scale == hundredths) return;
  page->scale = hundredths;

  if (!page->css) {
    page->css = qd::AdoptGRef(gtk_css_provider_new());
    // A provider on a widget's own style context styles that widget alone:
    // the page (whose descendants inherit its size), the two headings and
    // the buttons.
    for (GtkWidget *widget :
         {page->root, page->name, page->heading, page->try_again, page->close}) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                     GTK_STYLE_PROVIDER(page->css.get()),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
  }
  const double points = theme_font_points(page->root) * hundredths / 100;
  g_autofree char *rules = g_strdup_printf(
      ".%s { font-size: %spt; }\n"
      ".%s { font-size: %spt; font-weight: bold; }\n"
      ".%s { font-size: %spt; font-weight: bold; }\n"
      "button { padding: %dpx %dpx; }\n",
      kPageClass, css_number(points).c_str(), kNameClass, css_number(points * 2).c_str(),
      kHeadingClass, css_number(points * 1.25).c_str(), 6 * hundredths / 100,
      16 * hundredths / 100);
  gtk_css_provider_load_from_data(page->css.get(), rules, -1, nullptr);

  const auto scaled = [hundredths](int pixels) { return pixels * hundredths / 100; };
  gtk_box_set_spacing(GTK_BOX(page->content), scaled(kContentSpacing));
  gtk_box_set_spacing(GTK_BOX(page->progress_box), scaled(kStateSpacing));
  gtk_box_set_spacing(GTK_BOX(page->failure_box), scaled(kStateSpacing));
  gtk_box_set_spacing(GTK_BOX(page->buttons), scaled(kButtonSpacing));
  gtk_widget_set_margin_top(page->buttons, scaled(kButtonSpacing));
  gtk_widget_set_size_request(page->bar, scaled(kBarWidth), -1);
}
