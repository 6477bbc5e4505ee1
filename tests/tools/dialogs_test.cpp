// Every window that the tools open goes with the main window: a viewer that
// ends while one is open (its SPICE server gone, say) neither waits for
// someone to answer it nor leaves it behind. The chooser and the Shared Files
// dialog have tests of their own beside the rest of their behaviour.
#include <gtest/gtest.h>

#include <functional>

#include "tests/tools/tools_support.h"

namespace qd::testing {
namespace {

bool isToplevel(GtkWidget *window) {
  GList *toplevels = gtk_window_list_toplevels();
  const bool found = g_list_find(toplevels, window) != nullptr;
  g_list_free(toplevels);
  return found;
}

// Destroys what a failed case left open, so that the next starts clean.
void destroyStrays(GtkWidget *main_window) {
  GList *toplevels = gtk_window_list_toplevels();
  for (GList *l = toplevels; l != nullptr; l = l->next) {
    auto *window = GTK_WIDGET(l->data);
    if (window != main_window && gtk_widget_get_visible(window)) gtk_widget_destroy(window);
  }
  g_list_free(toplevels);
}

using ToolWindowsTest = ViewerToolsTest;

TEST_F(ToolWindowsTest, EachGoesWithTheMainWindow) {
  ChosenFile file("a.txt");
  struct Case {
    const char *what;
    // Opens the window, or starts what opens it.
    void (*open)(ViewerState *state);
    UiDriver::Find find;
    // The steps that lead up to the window, if any.
    std::function<void(UiDriver &)> lead_up = nullptr;
  };
  const Case cases[] = {
      {"the share outcome dialog", [](ViewerState *state) { on_share_clicked(nullptr, state); },
       [] { return FindToplevel(GTK_TYPE_MESSAGE_DIALOG); },
       [&](UiDriver &driver) {
         driver
             .Then(
                 "the file chooser", [] { return FindToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG); },
                 [&](GtkWidget *chooser) {
                   gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), file.Path().c_str());
                 })
             .Then(
                 "the file selected",
                 [&]() -> GtkWidget * {
                   GtkWidget *chooser = FindToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
                   if (chooser == nullptr) return nullptr;
                   g_autofree char *selected =
                       gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
                   return g_strcmp0(selected, file.Path().c_str()) == 0 ? chooser : nullptr;
                 },
                 [](GtkWidget *chooser) { ClickResponse(chooser, GTK_RESPONSE_ACCEPT); });
       }},
      // Without a session bus the listing fails at once.
      {"the \"Failed to list shared files\" dialog",
       [](ViewerState *state) { on_files_clicked(nullptr, state); },
       [] { return FindToplevel(GTK_TYPE_MESSAGE_DIALOG); }},
      {"the keyboard-shortcuts window",
       [](ViewerState *state) { on_shortcuts_activate(nullptr, state); },
       [] { return FindToplevel(GTK_TYPE_SHORTCUTS_WINDOW); }},
      {"the About dialog", [](ViewerState *state) { on_about_activate(nullptr, state); },
       [] { return FindToplevel(GTK_TYPE_ABOUT_DIALOG); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NewViewer();
    bool went_with_it = false;
    UiDriver driver;
    if (c.lead_up) c.lead_up(driver);
    driver.Then(c.what, c.find, [&](GtkWidget *window) {
      EndViewer();
      went_with_it = !isToplevel(window);
    });
    c.open(state_);
    EXPECT_TRUE(driver.PumpUntilDone());
    EXPECT_TRUE(went_with_it) << "it outlived the main window";
    EXPECT_EQ(state_, nullptr);
    destroyStrays(main_window_);
  }
}

}  // namespace
}  // namespace qd::testing
