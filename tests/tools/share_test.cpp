// Sharing a file: the chooser, the portal run and the outcome dialogs, against
// the stand-in portal program on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/tools/tools_support.h"

namespace qd::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Optional;

// findChooser compares this title exactly, so a chooser opened under another title is not found
// and the driver's step for it never runs.
constexpr char kChooserTitle[] = "Share File with Windows VM";
// Blanks, non-ASCII letters, quotes and shell syntax: none of it may split the
// argument or reach a shell.
constexpr char kAwkwardName[] = "Q3 report – Ünïcødé 'a' \"b\" $(touch pwned); *.txt";

// Gives null while no visible chooser has the title. The driver therefore keeps polling with it,
// and a test can use it to check that the chooser is gone.
GtkWidget *findChooser() {
  return FindToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG, kChooserTitle);
}

// What the chooser looked like.
struct ChooserSeen {
  // The defaults of these three fields are the opposite of what the test expects (no parent, the
  // save action, several files), so a chooser that was never read cannot pass the checks.
  GtkWindow *transient_for = nullptr;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SAVE;
  bool select_multiple = true;
  std::string accept_label;
  std::string cancel_label;
};

// Has to run inside a driver act, while the chooser is still open, because the widget may be gone
// once it is answered. The copied strings and plain values stay usable afterwards.
ChooserSeen readChooser(GtkWidget *chooser) {
  ChooserSeen seen;
  seen.transient_for = gtk_window_get_transient_for(GTK_WINDOW(chooser));
  seen.action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser));
  seen.select_multiple = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser));
  auto label = [&](int response) -> std::string {
    // A response without a button gives "(none)", which matches no expected label. Labels keep the
    // mnemonic underscore, so the accept button reads "_Share".
    GtkWidget *button = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), response);
    return button ? gtk_button_get_label(GTK_BUTTON(button)) : "(none)";
  };
  seen.accept_label = label(GTK_RESPONSE_ACCEPT);
  seen.cancel_label = label(GTK_RESPONSE_CANCEL);
  return seen;
}

// Adds the steps that choose `path` in the chooser and accept it.
UiDriver &chooseFile(UiDriver &driver, const std::string &path) {
  // Two steps are needed because GTK loads the folder asynchronously: after
  // gtk_file_chooser_set_filename the file is not selected at once. The second step finds its
  // widget only when the chooser reports the path back, and only then clicks accept. The lambdas
  // copy the path, since they run after this function has returned.
  return driver
      .Then("the file chooser", findChooser,
            [path](GtkWidget *chooser) {
              gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
            })
      .Then(
          "the file selected in the chooser",
          [path]() -> GtkWidget * {
            GtkWidget *chooser = findChooser();
            if (chooser == nullptr) return nullptr;
            // GTK returns a new string that must be freed, or null while nothing is selected;
            // g_strcmp0 treats null as different from the path, so the step keeps waiting.
            g_autofree char *selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            return g_strcmp0(selected, path.c_str()) == 0 ? chooser : nullptr;
          },
          [](GtkWidget *chooser) { ClickResponse(chooser, GTK_RESPONSE_ACCEPT); });
}

// A file chooser is a GtkDialog but not a GtkMessageDialog, so a chooser that is still open is not
// taken for the outcome.
GtkWidget *findOutcomeDialog() {
  return FindToplevel(GTK_TYPE_MESSAGE_DIALOG);
}

class ShareTest : public ViewerToolsTest {
 protected:
  // Clicks Share, chooses `path` and answers the dialog that follows, which
  // comes once the portal has ended; returns what that dialog showed.
  std::optional<MessageSeen> shareFile(const std::string &path) {
    // Stays empty when no outcome dialog came, so callers must test it before reading. It is
    // declared before the driver because the last act writes to it by reference.
    std::optional<MessageSeen> seen;
    UiDriver driver;
    chooseFile(driver, path).Then("the outcome dialog", findOutcomeDialog, [&](GtkWidget *dialog) {
      // Read before the click, which may destroy the dialog.
      seen = ReadMessageDialog(dialog);
      ClickResponse(dialog, GTK_RESPONSE_OK);
    });
    // The chooser steps run in the chooser's nested loop during this call. The outcome dialog
    // comes later from the main loop, which PumpUntilDone turns.
    on_share_clicked(nullptr, state_);
    EXPECT_TRUE(driver.PumpUntilDone());
    return seen;
  }
};

TEST_F(ShareTest, ChooserAsksForOneFileAndCancellingStartsNothing) {
  struct Case {
    const char *what;
    void (*dismiss)(GtkWidget *chooser);
  };
  const Case cases[] = {
      {"the Cancel button", [](GtkWidget *c) { ClickResponse(c, GTK_RESPONSE_CANCEL); }},
      {"closing the chooser window", [](GtkWidget *c) { CloseWindow(c); }},
  };
  // Both ways of dismissing use the same viewer, so the second round also shows that a cancelled
  // share can be followed by another. The driver is new in each round.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ChooserSeen seen;
    UiDriver driver;
    driver.Then("the file chooser", findChooser, [&](GtkWidget *chooser) {
      seen = readChooser(chooser);
      c.dismiss(chooser);
    });
    on_share_clicked(nullptr, state_);
    // No pumping here: the chooser is answered in its nested loop, so its step must already have
    // run when the click handler returns.
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(seen.transient_for, GTK_WINDOW(main_window_));
    EXPECT_EQ(seen.action, GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(seen.select_multiple);
    EXPECT_EQ(seen.accept_label, "_Share");
    EXPECT_EQ(seen.cancel_label, "_Cancel");
    // SetUp emptied the portal directory, so a recorded argument list could only come from a run
    // started by this test.
    EXPECT_EQ(PortalArgv(), std::nullopt) << "the portal ran";
  }
}

TEST_F(ShareTest, OutcomeDialogFollowsThePortalRun) {
  struct Case {
    const char *what;
    PortalInstall install;
    PortalAnswer answer;
    GtkMessageType type;
    const char *text;
    // Eq(std::nullopt) demands that the dialog has no secondary text at all, while Optional(...)
    // demands one that matches.
    Matcher<const std::optional<std::string> &> secondary;
  };
  const char *shared = "File shared successfully";
  const char *failed = "Failed to share file";
  const char *not_launched = "Failed to launch quorvel-portal";
  const Case cases[] = {
      {"guest path with white space around it",
       PortalInstall::kExecutable,
       {.out = " \t H:\\Doc\\report.pdf \r\n"},
       GTK_MESSAGE_INFO,
       shared,
       Optional(Eq("The file is now available at H:\\Doc\\report.pdf in Windows VMs."))},
      {"standard error is ignored on success",
       PortalInstall::kExecutable,
       {.out = "H:\\Doc\\a.txt\n", .err = "notice: copied slowly\n"},
       GTK_MESSAGE_INFO,
       shared,
       Optional(Eq("The file is now available at H:\\Doc\\a.txt in Windows VMs."))},
      {"no output names the default place",
       PortalInstall::kExecutable,
       {},
       GTK_MESSAGE_INFO,
       shared,
       Optional(Eq("The file is now available at H:\\Doc\\ in Windows VMs."))},
      {"white space only names the default place",
       PortalInstall::kExecutable,
       {.out = " \n\t\n"},
       GTK_MESSAGE_INFO,
       shared,
       Optional(Eq("The file is now available at H:\\Doc\\ in Windows VMs."))},
      {"format directives in the guest path are text",
       PortalInstall::kExecutable,
       {.out = "H:\\Doc\\100%s %n%x.txt\n"},
       GTK_MESSAGE_INFO,
       shared,
       Optional(Eq("The file is now available at H:\\Doc\\100%s %n%x.txt in Windows VMs."))},
      {"failure with a reason",
       PortalInstall::kExecutable,
       {.out = "H:\\Doc\\a.txt\n", .err = "the file is too large\n", .status = 1},
       GTK_MESSAGE_ERROR,
       failed,
       Optional(Eq("the file is too large\n"))},
      {"failure without a reason",
       PortalInstall::kExecutable,
       {.status = 1},
       GTK_MESSAGE_ERROR,
       failed,
       Eq(std::nullopt)},
      {"format directives in the reason are text",
       PortalInstall::kExecutable,
       {.err = "%s%s%n <b>bold</b> %x", .status = 3},
       GTK_MESSAGE_ERROR,
       failed,
       Optional(Eq("%s%s%n <b>bold</b> %x"))},
      {"a reason that is not UTF-8 is shown with replacement characters",
       PortalInstall::kExecutable,
       {.err = "cannot read caf\xe9.txt\n", .status = 1},
       GTK_MESSAGE_ERROR,
       failed,
       Optional(Eq("cannot read caf\xef\xbf\xbd.txt\n"))},
      {"ended by a signal",
       PortalInstall::kExecutable,
       {.err = "interrupted\n", .signal = "KILL"},
       GTK_MESSAGE_ERROR,
       failed,
       Optional(Eq("interrupted\n"))},
      {"ended by a signal without a reason",
       PortalInstall::kExecutable,
       {.out = "H:\\Doc\\a.txt\n", .signal = "TERM"},
       GTK_MESSAGE_ERROR,
       failed,
       Eq(std::nullopt)},
      {"portal not on the search path",
       PortalInstall::kMissing,
       {},
       GTK_MESSAGE_ERROR,
       not_launched,
       Optional(AllOf(HasSubstr("quorvel-portal"), HasSubstr("No such file or directory")))},
      {"portal not executable",
       PortalInstall::kNotExecutable,
       {},
       GTK_MESSAGE_ERROR,
       not_launched,
       Optional(AllOf(HasSubstr("quorvel-portal"), HasSubstr("Permission denied")))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Also deletes the records of the case before, so the argument check below sees this case's
    // run alone.
    InstallPortal(c.install, c.answer);
    // Each case shares a file with the awkward name, so the success and failure paths both have to
    // pass it on intact.
    ChosenFile file(kAwkwardName);

    const std::optional<MessageSeen> seen = shareFile(file.Path());

    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->type, c.type);
    EXPECT_EQ(seen->text, c.text);
    EXPECT_THAT(seen->secondary, c.secondary);
    // With markup on, the reason containing <b>bold</b> would be parsed as formatting instead of
    // shown as written.
    EXPECT_FALSE(seen->secondary_use_markup);
    EXPECT_TRUE(seen->modal);
    EXPECT_EQ(seen->transient_for, GTK_WINDOW(main_window_));
    if (c.install == PortalInstall::kExecutable) {
      // The path arrives unchanged, as one argument, with nothing on standard input.
      EXPECT_THAT(PortalArgv(), Optional(::testing::ElementsAre("share", file.Path())));
      EXPECT_EQ(PortalStdin(), "/dev/null\n");
    } else {
      // A portal that is missing or not executable cannot start, so it leaves no argument record.
      EXPECT_EQ(PortalArgv(), std::nullopt);
    }
  }
}

TEST_F(ShareTest, ViewerEndingWhileChooserIsOpenStartsNothing) {
  UiDriver driver;
  // The act runs inside the chooser's nested loop, so the main window and the state are destroyed
  // while on_share_clicked is still on the stack. The handler must then return without using
  // either.
  driver.Then("the file chooser", findChooser, [&](GtkWidget *) { EndViewer(); });

  on_share_clicked(nullptr, state_);

  EXPECT_TRUE(driver.Done());
  EXPECT_EQ(state_, nullptr) << "the state outlived the main window";
  EXPECT_EQ(findChooser(), nullptr) << "the chooser outlived the viewer";
  EXPECT_EQ(PortalArgv(), std::nullopt);
}

TEST_F(ShareTest, ViewerStaysLiveWhilePortalRuns) {
  // The gate holds the portal before its answer, which leaves time to look at the viewer while the
  // run is in progress.
  InstallPortal(PortalInstall::kExecutable, {.out = "H:\\Doc\\a.txt\n", .gated = true});
  ChosenFile file("a.txt");
  UiDriver driver;
  chooseFile(driver, file.Path());

  on_share_clicked(nullptr, state_);

  // The click has returned to the main loop with the portal still at work.
  ASSERT_TRUE(driver.Done());
  // The gate gives up after 20 s at most. A click that waited for the portal would return only
  // after it had ended, and this check would then find no live process.
  ASSERT_TRUE(Pump([] { return PortalRunning(); }, 10s)) << "the click waited for the portal";
  EXPECT_EQ(findOutcomeDialog(), nullptr);

  std::optional<MessageSeen> seen;
  // Added before the gate opens: a driver with no step left reports any dialog as unexpected and
  // answers it itself.
  driver.Then("the outcome dialog", findOutcomeDialog, [&](GtkWidget *dialog) {
    seen = ReadMessageDialog(dialog);
    ClickResponse(dialog, GTK_RESPONSE_OK);
  });
  ReleasePortal();
  ASSERT_TRUE(driver.PumpUntilDone());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->type, GTK_MESSAGE_INFO);
  EXPECT_EQ(seen->text, "File shared successfully");
  EXPECT_EQ(seen->secondary, "The file is now available at H:\\Doc\\a.txt in Windows VMs.");
}

TEST_F(ShareTest, PortalThatTakesTooLongIsEnded) {
  // Saves the global limit when constructed, before it is changed below, and restores it on
  // leaving the test, also when an ASSERT returns early. Later tests thus get the usual limit.
  struct Limit {
    guint saved = quorvel_portal_time_limit_s;
    ~Limit() { quorvel_portal_time_limit_s = saved; }
  } limit;
  quorvel_portal_time_limit_s = 1;
  // Nothing releases this gate. Its own wait of up to 20 s is far longer than the 1 s limit, so
  // the limit is what ends the run.
  InstallPortal(PortalInstall::kExecutable,
                {.out = "H:\\Doc\\a.txt\n", .err = "still copying\n", .gated = true});
  ChosenFile file("a.txt");

  const std::optional<MessageSeen> seen = shareFile(file.Path());

  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->type, GTK_MESSAGE_ERROR);
  EXPECT_EQ(seen->text, "Failed to share file");
  // The time limit message replaces the portal's standard error: "still copying" must not appear.
  // A limit of 1 also checks the singular "second".
  EXPECT_EQ(seen->secondary, "quorvel-portal did not finish within 1 second and was stopped.");
  EXPECT_TRUE(seen->modal);
  EXPECT_EQ(seen->transient_for, GTK_WINDOW(main_window_));
  EXPECT_TRUE(Pump([] { return !PortalRunning(); })) << "the portal was left running";
}

TEST_F(ShareTest, ViewerEndingWhilePortalRunsEndsIt) {
  InstallPortal(PortalInstall::kExecutable, {.gated = true});
  ChosenFile file("a.txt");
  UiDriver driver;  // fails on any dialog that opens
  chooseFile(driver, file.Path());

  on_share_clicked(nullptr, state_);
  // The viewer must not end before the portal is seen running, or the test would pass without a
  // process to stop.
  ASSERT_TRUE(Pump([] { return PortalRunning(); }, 10s)) << "the click waited for the portal";
  EndViewer();

  EXPECT_TRUE(Pump([] { return !PortalRunning(); })) << "the portal outlived the viewer";
  // Gives pending callbacks of the ended run a chance to fire, so that a late dialog or a use of
  // the freed state shows up within this test.
  DrainMainLoop();
  EXPECT_TRUE(driver.Done());
  EXPECT_EQ(state_, nullptr);
}

}  // namespace
}  // namespace qd::testing
