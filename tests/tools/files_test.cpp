// The shared-files dialog against the stand-in per-user service on a private
// session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/tools/tools_support.h"

namespace qd::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Optional;

constexpr char kListCall[] = "ListSharedFiles ()";

// Found by its title as well as its type, so that the error dialog which may come in its place is
// not taken for it. NULL when no such dialog is open.
GtkWidget *findFilesDialog() {
  return FindToplevel(GTK_TYPE_DIALOG, "Shared Files");
}

// A snapshot of the direct children: the GList is freed here, but the widgets stay the container's
// and are not referenced. Because the vector is a copy, a caller can remove children while it
// walks the result, as the test that empties the list row by row does.
std::vector<GtkWidget *> children(GtkWidget *container) {
  std::vector<GtkWidget *> result;
  GList *list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList *l = list; l != nullptr; l = l->next) result.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return result;
}

// The first child of `container` of a type, or NULL.
GtkWidget *childOfType(GtkWidget *container, GType type) {
  // Looks at direct children only, not at deeper descendants. The type check also accepts
  // subclasses of `type`.
  for (GtkWidget *child : children(container)) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(child, type)) return child;
  }
  return nullptr;
}

// How a GtkBox packs one child. Comparing the four values as one struct lets a single EXPECT_EQ
// report all of them when one differs.
struct Packing {
  bool expand;
  bool fill;
  unsigned padding;
  GtkPackType pack_type;
  bool operator==(const Packing &) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Packing.
// Without it a failure would print the struct's raw bytes.
void PrintTo(const Packing &p, std::ostream *os) {
  *os << "{expand " << p.expand << ", fill " << p.fill << ", padding " << p.padding
      << (p.pack_type == GTK_PACK_START ? ", start}" : ", end}");
}

// The child must already sit in a GtkBox, since these are child properties that the box keeps for
// it.
Packing packingOf(GtkWidget *child) {
  // gboolean and not bool: gtk_container_child_get writes an int-sized value through each pointer,
  // which would overrun a bool. The result is turned into bool at the return.
  gboolean expand = FALSE;
  gboolean fill = FALSE;
  guint padding = 0;
  GtkPackType pack_type = GTK_PACK_START;
  gtk_container_child_get(GTK_CONTAINER(gtk_widget_get_parent(child)), child, "expand", &expand,
                          "fill", &fill, "padding", &padding, "pack-type", &pack_type, nullptr);
  return {expand != FALSE, fill != FALSE, padding, pack_type};
}

// The one weight in a label's attributes, or -1 when there is not exactly one
// attribute and it a weight.
int onlyWeight(GtkWidget *label) {
  // The label keeps ownership of this list, so it is not unreferenced here. A label without
  // attributes gives NULL.
  PangoAttrList *attrs = gtk_label_get_attributes(GTK_LABEL(label));
  if (attrs == nullptr) return -1;
  // Unlike the attribute list itself, this GSList and the copied attributes in it belong to the
  // caller, hence the full free below.
  GSList *list = pango_attr_list_get_attributes(attrs);
  int weight = -1;
  // Demanding exactly one attribute also rules out extra styling: a label that is bold and italic
  // gives -1, a label that is just bold gives 700.
  if (g_slist_length(list) == 1) {
    auto *attr = static_cast<PangoAttribute *>(list->data);
    if (attr->klass->type == PANGO_ATTR_WEIGHT)
      weight = reinterpret_cast<PangoAttrInt *>(attr)->value;
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
  return weight;
}

bool hasClass(GtkWidget *widget, const char *style_class) {
  return gtk_style_context_has_class(gtk_widget_get_style_context(widget), style_class);
}

// One row as shown.
struct RowSeen {
  std::string name;
  std::string detail;
  // Taken from the data attached to the Unshare button, not from any text on screen. It tells
  // apart rows that look alike and shows which share a click would name.
  std::string doc_id;
  bool operator==(const RowSeen &) const = default;
};
// Shows the three strings in quotes in failure messages, so that an empty detail can be told from
// a missing one.
void PrintTo(const RowSeen &r, std::ostream *os) {
  *os << "{\"" << r.name << "\", \"" << r.detail << "\", id \"" << r.doc_id << "\"}";
}

GtkWidget *listBoxOf(GtkWidget *dialog) {
  GtkWidget *content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  // A dialog without shares has a label here and no scrolled window, so NULL is a normal answer
  // and not an error.
  GtkWidget *scrolled = childOfType(content, GTK_TYPE_SCROLLED_WINDOW);
  if (scrolled == nullptr) return nullptr;
  GtkWidget *child = gtk_bin_get_child(GTK_BIN(scrolled));
  // GtkListBox does not scroll by itself, so GTK puts a viewport between it and the scrolled
  // window when it is added. Both arrangements are accepted, with or without the viewport.
  if (GTK_IS_VIEWPORT(child)) child = gtk_bin_get_child(GTK_BIN(child));
  return GTK_IS_LIST_BOX(child) ? child : nullptr;
}

// The list rows of the dialog, in order.
std::vector<GtkWidget *> rowsOf(GtkWidget *dialog) {
  GtkWidget *list_box = listBoxOf(dialog);
  // No list box and an empty list box both give an empty vector. A test that must tell them apart
  // asks listBoxOf too.
  return list_box ? children(list_box) : std::vector<GtkWidget *>{};
}

GtkWidget *unshareButtonOf(GtkWidget *row) {
  // A list box row holds one child, the box with the texts and the button; the button is looked
  // for directly in that box.
  GtkWidget *row_box = gtk_bin_get_child(GTK_BIN(row));
  return childOfType(row_box, GTK_TYPE_BUTTON);
}

// Reads a row, checking its layout on the way.
RowSeen readRow(GtkWidget *row) {
  // The checks are EXPECTs because ASSERT needs a function that returns void. Where going on would
  // use a widget of the wrong shape, the function returns what it has read so far, and the
  // caller's comparison with the expected row then fails as well.
  RowSeen seen;
  EXPECT_TRUE(GTK_IS_LIST_BOX_ROW(row));
  GtkWidget *row_box = gtk_bin_get_child(GTK_BIN(row));
  EXPECT_TRUE(GTK_IS_BOX(row_box));
  if (!GTK_IS_BOX(row_box)) return seen;
  EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(row_box)), GTK_ORIENTATION_HORIZONTAL);
  EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(row_box)), 8);
  EXPECT_EQ(gtk_widget_get_margin_top(row_box), 6);
  EXPECT_EQ(gtk_widget_get_margin_bottom(row_box), 6);
  EXPECT_EQ(gtk_widget_get_margin_start(row_box), 8);
  EXPECT_EQ(gtk_widget_get_margin_end(row_box), 8);

  // The text box is expected first and the button second; the indexes below rest on the size
  // check.
  const std::vector<GtkWidget *> parts = children(row_box);
  EXPECT_EQ(parts.size(), 2u);
  if (parts.size() != 2) return seen;
  GtkWidget *text_box = parts[0];
  GtkWidget *button = parts[1];

  EXPECT_TRUE(GTK_IS_BOX(text_box));
  EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(text_box)), GTK_ORIENTATION_VERTICAL);
  EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(text_box)), 2);
  EXPECT_EQ(packingOf(text_box), (Packing{true, true, 0, GTK_PACK_START}));
  const std::vector<GtkWidget *> labels = children(text_box);
  EXPECT_EQ(labels.size(), 2u);
  if (labels.size() != 2) return seen;
  for (GtkWidget *label : labels) {
    EXPECT_TRUE(GTK_IS_LABEL(label));
    EXPECT_EQ(gtk_label_get_xalign(GTK_LABEL(label)), 0.0f);
    EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(label)), PANGO_ELLIPSIZE_MIDDLE);
    // Names and details come from the service, so they must be shown as plain text: with markup
    // on, a name such as "<b>x</b>" would lose its tags.
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
    EXPECT_EQ(packingOf(label), (Packing{false, false, 0, GTK_PACK_START}));
  }
  // The name stands out by weight and the detail by the dim style class, and the name must not
  // carry that class too.
  EXPECT_EQ(onlyWeight(labels[0]), PANGO_WEIGHT_BOLD);
  EXPECT_FALSE(hasClass(labels[0], "dim-label"));
  EXPECT_TRUE(hasClass(labels[1], "dim-label"));
  seen.name = gtk_label_get_text(GTK_LABEL(labels[0]));
  seen.detail = gtk_label_get_text(GTK_LABEL(labels[1]));

  EXPECT_TRUE(GTK_IS_BUTTON(button));
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Unshare");
  EXPECT_EQ(gtk_widget_get_valign(button), GTK_ALIGN_CENTER);
  EXPECT_EQ(packingOf(button), (Packing{false, false, 0, GTK_PACK_END}));
  const char *doc_id =
      static_cast<const char *>(g_object_get_data(G_OBJECT(button), "quorvel-doc-id"));
  // A button without an id reads as "(none)", which no expected row contains, so it cannot pass
  // for a share whose id is empty.
  seen.doc_id = doc_id ? doc_id : "(none)";
  return seen;
}

std::vector<RowSeen> readRows(GtkWidget *dialog) {
  std::vector<RowSeen> rows;
  for (GtkWidget *row : rowsOf(dialog)) rows.push_back(readRow(row));
  return rows;
}

// How many Shared Files dialogs are open.
int filesDialogCount() {
  // Walks every toplevel because a search that returns one window could not show that a second one
  // opened. g_strcmp0 copes with windows that have no title.
  GList *toplevels = gtk_window_list_toplevels();
  int count = 0;
  for (GList *l = toplevels; l != nullptr; l = l->next) {
    GtkWindow *window = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) &&
        g_strcmp0(gtk_window_get_title(window), "Shared Files") == 0) {
      ++count;
    }
  }
  g_list_free(toplevels);
  return count;
}

// Counts the turns of the main loop, as the guest display's updates take
// them: a source that fires every 10 ms.
class LoopTurns {
 public:
  // The callback captures nothing, so it converts to a plain C function pointer, and it reaches
  // the counter through the data pointer instead. The source thus holds the address of count_,
  // which is why the object cannot be copied and the destructor removes the source.
  LoopTurns()
      : source_(g_timeout_add(
            10,
            [](gpointer data) {
              ++*static_cast<int *>(data);
              return gboolean(G_SOURCE_CONTINUE);
            },
            &count_)) {}
  ~LoopTurns() { g_source_remove(source_); }
  LoopTurns(const LoopTurns &) = delete;
  LoopTurns &operator=(const LoopTurns &) = delete;
  // Whether the source fires a few more times while the loop is turned.
  bool KeepComing() {
    // Counts from the present value, so turns made before the call do not help: starting at 12 it
    // waits for 17, about 50 ms at one turn every 10 ms.
    const int from = count_;
    return Pump([&] { return count_ >= from + 5; });
  }

 private:
  // Declared before source_ so that it is initialised before the timeout that writes to it is
  // added.
  int count_ = 0;
  guint source_;
};

// A session bus that takes connections and never answers: its socket listens
// and accepts nothing. It drops them after 20 s at the latest, from a thread of
// its own, so that code that waits for it without a limit fails the test
// rather than hanging it.
class MuteBus {
 public:
  // Connecting succeeds although nothing is accepted, because the kernel queues connections for a
  // listening socket. The client then waits for an answer to its greeting that does not come.
  MuteBus() {
    const std::string path = dir_.Sub("bus");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct supplies the
    // terminator.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // Close-on-exec keeps the socket out of programs started meanwhile. A copy in one of them
    // would keep it listening after the thread closes it here.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
    address_ = "unix:path=" + path;
    // Started last, once the socket listens, since the thread owns closing it: after 20 s or when
    // the destructor sets done_, whichever comes first. No other code closes fd_ after this point.
    closer_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      // The predicate makes spurious wake-ups harmless and also covers a destructor that sets
      // done_ before the thread gets here, whose notification would otherwise be missed.
      ended_.wait_for(lock, 20s, [this] { return done_; });
      close(fd_);
    });
  }
  ~MuteBus() {
    {
      // The lock is released before the join, since the thread needs the mutex to wake from its
      // wait and finish.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    // Must come before the members go: the thread uses the mutex, the condition variable and fd_.
    closer_.join();
  }
  MuteBus(const MuteBus &) = delete;
  MuteBus &operator=(const MuteBus &) = delete;
  const std::string &Address() const { return address_; }

 private:
  TempDir dir_;
  int fd_ = -1;
  std::string address_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread closer_;
};

// Points the process's session bus at another address while it lives.
class SessionBusAddress {
 public:
  explicit SessionBusAddress(const std::string &address)
      : saved_(std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    // The old value was copied into a string first, because setenv may invalidate the pointer that
    // getenv returned.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SessionBusAddress() { setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1); }
  SessionBusAddress(const SessionBusAddress &) = delete;
  SessionBusAddress &operator=(const SessionBusAddress &) = delete;

 private:
  std::string saved_;
};

// The "No files currently shared." label, or NULL.
GtkWidget *emptyLabelOf(GtkWidget *dialog) {
  // Takes the first label placed directly in the content area, whatever it says; the labels of
  // rows lie deeper and do not match. The text itself is checked by the test.
  GtkWidget *content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  for (GtkWidget *child : children(content)) {
    if (GTK_IS_LABEL(child)) return child;
  }
  return nullptr;
}

// Clicks a row's Unshare button and waits for the call's outcome: the row
// gone, or the button usable again.
void unshare(GtkWidget *row) {
  GtkWidget *button = unshareButtonOf(row);
  // An ASSERT in a helper leaves the helper only, so the calling test goes on after a failure
  // here.
  ASSERT_NE(button, nullptr);
  // Kept for the check below when the row goes.
  g_autoptr(GtkWidget) held = GTK_WIDGET(g_object_ref(button));
  // The wait below relies on the click making the button insensitive at once. If it stayed
  // sensitive, the condition would hold before the answer came.
  Click(button);
  EXPECT_TRUE(Pump([&] {
    return gtk_widget_get_parent(button) == nullptr || gtk_widget_get_sensitive(button);
  })) << "the Unshare call never ended";
}

// Runs a click handler that must return at once. A dialog that it shows and
// waits for in a nested main loop is answered with a failure, so that a
// handler that waits fails the test instead of hanging it.
void clickNoWait(const std::function<void()> &click) {
  // This source runs only while the main loop turns. If the handler returns without turning it,
  // the callback does not fire at all; if the handler waits in a nested loop, it fires every 20 ms
  // and ends that wait.
  GSource *source = g_timeout_source_new(20);
  // Lets the source fire again inside its own callback, in case answering one dialog makes a
  // handler wait for a further one in another nested loop.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(
      source,
      [](gpointer) {
        if (GtkWidget *dialog = FindToplevel(GTK_TYPE_DIALOG)) {
          ADD_FAILURE() << "the click waited for its dialog";
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NONE);
        }
        return gboolean(G_SOURCE_CONTINUE);
      },
      nullptr, nullptr);
  g_source_attach(source, nullptr);
  click();
  // Destroying detaches the source from the main context, so it cannot answer dialogs that open
  // properly later on; the unref then gives up the reference held since its creation.
  g_source_destroy(source);
  g_source_unref(source);
}

// Adds to the viewer fixture a click on Files that waits for whatever dialog comes, and a wrapper
// that opens the Shared Files dialog, hands it to a test's steps and closes it again. The
// wrapper's ASSERTs return from the wrapper alone, so a test's later checks still run when no
// dialog came. The steps must leave the dialog open, as the wrapper closes it afterwards.
class FilesTest : public ViewerToolsTest {
 protected:
  // Clicks Files and waits for the dialog that follows; NULL when none came.
  GtkWidget *clickFiles() {
    clickNoWait([this] { on_files_clicked(nullptr, state_); });
    // The result is not needed: when the wait runs out, the search below returns NULL.
    Pump([] { return FindToplevel(GTK_TYPE_DIALOG) != nullptr; });
    return FindToplevel(GTK_TYPE_DIALOG);
  }

  // Opens the dialog, runs `act` on it and closes it with its Close button.
  void withFilesDialog(const std::function<void(GtkWidget *)> &act) {
    GtkWidget *dialog = clickFiles();
    ASSERT_NE(dialog, nullptr) << "no dialog came";
    ASSERT_EQ(dialog, findFilesDialog())
        << "another dialog came: " << gtk_window_get_title(GTK_WINDOW(dialog));
    // An ASSERT that fails inside `act` leaves just that function, so the dialog is still closed
    // and does not stay for the next case.
    act(dialog);
    ClickResponse(dialog, GTK_RESPONSE_CLOSE);
    EXPECT_EQ(findFilesDialog(), nullptr) << "the Close button left the dialog open";
  }
};

// Four shares give three rows: doc-2 has no name and is left out, while doc-3 has no detail and
// stays. The markup in doc-3 and the "%s%n" in doc-4 must appear unchanged, which shows that names
// are used neither as markup nor as a format.
TEST_F(FilesTest, ListsNamedSharesInOrder) {
  SessionBus bus;
  UserService service(bus, {.list_reply = ListReply({
                                {"doc-1", "report.pdf", "/home/ada/report.pdf"},
                                {"doc-2", "", "/home/ada/unnamed"},
                                {"doc-3", "Ünïcødé <b>&amp;</b> plan.odt", ""},
                                {"doc-4", "%s%n.txt", "shared 2 days ago"},
                            })});
  withFilesDialog([&](GtkWidget *dialog) {
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(main_window_));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_TRUE(gtk_window_get_destroy_with_parent(GTK_WINDOW(dialog)));
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(GTK_WINDOW(dialog), &width, &height);
    EXPECT_EQ(width, 450);
    EXPECT_EQ(height, 350);
    GtkWidget *close = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    ASSERT_NE(close, nullptr);
    // The label is read raw, so the underscore that marks the mnemonic is part of it.
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(close)), "_Close");

    GtkWidget *content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    GtkWidget *scrolled = childOfType(content, GTK_TYPE_SCROLLED_WINDOW);
    ASSERT_NE(scrolled, nullptr);
    EXPECT_EQ(packingOf(scrolled), (Packing{true, true, 0, GTK_PACK_START}));
    // Both start at a value other than the expected one, so the checks below pass only on what the
    // getter wrote.
    GtkPolicyType horizontal = GTK_POLICY_NEVER;
    GtkPolicyType vertical = GTK_POLICY_NEVER;
    gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(scrolled), &horizontal, &vertical);
    EXPECT_EQ(horizontal, GTK_POLICY_AUTOMATIC);
    EXPECT_EQ(vertical, GTK_POLICY_AUTOMATIC);
    GtkWidget *list_box = listBoxOf(dialog);
    ASSERT_NE(list_box, nullptr);
    EXPECT_EQ(gtk_list_box_get_selection_mode(GTK_LIST_BOX(list_box)), GTK_SELECTION_NONE);
    EXPECT_EQ(emptyLabelOf(dialog), nullptr);

    EXPECT_THAT(readRows(dialog),
                ElementsAre(RowSeen{"report.pdf", "/home/ada/report.pdf", "doc-1"},
                            RowSeen{"Ünïcødé <b>&amp;</b> plan.odt", "", "doc-3"},
                            RowSeen{"%s%n.txt", "shared 2 days ago", "doc-4"}));
  });
  // Checked after closing, so it also shows that neither reading nor closing the dialog made a
  // further call.
  EXPECT_THAT(service.Calls(), ElementsAre(kListCall));
}

TEST_F(FilesTest, WithoutNamedSharesShowsTheEmptyLabel) {
  struct Case {
    const char *what;
    std::vector<Share> shares;
  };
  // The second case has shares, but all without a name. Once they are left out nothing remains,
  // and the label must show instead of an empty list.
  const Case cases[] = {
      {"no shares", {}},
      {"only shares without a name", {{"doc-1", "", "/home/ada/a"}, {"doc-2", "", ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new bus and service for each case, so that the recorded calls start from none.
    SessionBus bus;
    UserService service(bus, {.list_reply = ListReply(c.shares)});
    withFilesDialog([&](GtkWidget *dialog) {
      GtkWidget *content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
      EXPECT_EQ(childOfType(content, GTK_TYPE_SCROLLED_WINDOW), nullptr);
      GtkWidget *label = emptyLabelOf(dialog);
      ASSERT_NE(label, nullptr);
      EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "No files currently shared.");
      EXPECT_EQ(gtk_widget_get_margin_top(label), 24);
      EXPECT_EQ(gtk_widget_get_margin_bottom(label), 24);
      EXPECT_EQ(packingOf(label), (Packing{true, false, 0, GTK_PACK_START}));
      EXPECT_TRUE(gtk_widget_get_visible(label));
    });
    EXPECT_THAT(service.Calls(), ElementsAre(kListCall));
  }
}

// Two rows share the id "dup", so a removal that searched by id could take the wrong one.
// Unsharing index 1 must remove second.txt and leave first.txt, although the call names the same
// id for both.
TEST_F(FilesTest, UnshareRemovesOnlyItsOwnRow) {
  SessionBus bus;
  UserService service(bus, {.list_reply = ListReply({
                                {"dup", "first.txt", "a"},
                                {"dup", "second.txt", "b"},
                                {"other", "third.txt", "c"},
                            })});
  withFilesDialog([&](GtkWidget *dialog) {
    unshare(rowsOf(dialog).at(1));
    EXPECT_THAT(readRows(dialog),
                ElementsAre(RowSeen{"first.txt", "a", "dup"}, RowSeen{"third.txt", "c", "other"}));
    EXPECT_THAT(service.Calls(), ElementsAre(kListCall, UnshareCall("dup")));

    // Emptied one by one, the list stays a list: it is never fetched again.
    for (GtkWidget *row : rowsOf(dialog)) unshare(row);
    EXPECT_THAT(rowsOf(dialog), IsEmpty());
    // The list box must still be there without rows, and the label for an empty listing must not
    // have taken its place.
    EXPECT_NE(listBoxOf(dialog), nullptr);
    EXPECT_EQ(emptyLabelOf(dialog), nullptr);
  });
  // One listing and three Unshare calls, in the order of the clicks: second.txt, first.txt,
  // third.txt. The first two both read "dup".
  EXPECT_THAT(service.Calls(),
              ElementsAre(kListCall, UnshareCall("dup"), UnshareCall("dup"), UnshareCall("other")));
}

TEST_F(FilesTest, FailedUnshareKeepsTheRowAndWarns) {
  struct Case {
    const char *what;
    ServiceScenario scenario;
    const char *warning;
  };
  const std::string list = ListReply({{"doc-a", "a.txt", ""}, {"doc-b", "b.txt", ""}});
  // The "%s" in the first message must reach the log as it is, not be expanded. Without a message
  // the error's name stands in for it. In the last case the answer would take 7000 ms, so the
  // caller's limit of 5000 ms runs out first.
  const Case cases[] = {
      {"error reply",
       {.list_reply = list,
        .unshare_fail_id = "doc-b",
        .unshare_error_name = "io.lumbrix.Quorvel.User.Error.NotShared",
        .unshare_error_message = "no share %s here"},
       "UnshareFile failed for doc-b: no share %s here"},
      {"error reply without a message",
       {.list_reply = list,
        .unshare_fail_id = "doc-b",
        .unshare_error_name = "io.lumbrix.Quorvel.User.Error.NotShared"},
       "UnshareFile failed for doc-b: io.lumbrix.Quorvel.User.Error.NotShared"},
      {"no reply within 5000 ms",
       {.list_reply = list, .unshare_delay_ms = 7000},
       "UnshareFile failed for doc-b: Timeout was reached"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SessionBus bus;
    UserService service(bus, c.scenario);
    // Set up before the dialog opens, so that it is in place when the warning is logged.
    ExpectedLog warning(nullptr, c.warning);
    withFilesDialog([&](GtkWidget *dialog) {
      unshare(rowsOf(dialog).at(1));
      // The row at index 1 is still there with its id, so the user could try again.
      EXPECT_THAT(readRows(dialog),
                  ElementsAre(RowSeen{"a.txt", "", "doc-a"}, RowSeen{"b.txt", "", "doc-b"}));
    });
    EXPECT_EQ(warning.Count(), 1);
    EXPECT_THAT(service.Calls(), ElementsAre(kListCall, UnshareCall("doc-b")));
  }
}

TEST_F(FilesTest, UnshareWithoutSessionBusKeepsTheRowAndWarns) {
  SessionBus bus;
  UserService service(bus, {.list_reply = ListReply({{"doc-a", "a.txt", ""}})});
  ExpectedLog warning(
      nullptr, "Failed to connect to session bus: Could not connect: No such file or directory");
  withFilesDialog([&](GtkWidget *dialog) {
    // The listing's connection gone, the next call looks for the bus afresh.
    ASSERT_TRUE(Pump([&] { return service.CallersOnBus().empty(); }));
    bus.Unlink();
    unshare(rowsOf(dialog).at(0));
    EXPECT_THAT(readRows(dialog), ElementsAre(RowSeen{"a.txt", "", "doc-a"}));
  });
  EXPECT_EQ(warning.Count(), 1);
  // The Unshare does not appear: it failed while connecting, before any call could be sent.
  EXPECT_THAT(service.Calls(), ElementsAre(kListCall));
}

TEST_F(FilesTest, ListingFailureShowsErrorDialogInstead) {
  enum class Setup { kNoBus, kNoService, kService };
  struct Case {
    const char *what;
    Setup setup;
    ServiceScenario scenario;
    // A matcher rather than a string, since some messages are compared whole and others only for
    // the part that matters.
    Matcher<const std::optional<std::string> &> secondary;
  };
  // In the wrong-type case each share has two strings instead of three, so the reply is of type
  // (a(ss)) where (a(sss)) is wanted, and the message must name both. The delayed reply of 7000 ms
  // again exceeds the limit of 5000 ms.
  const Case cases[] = {
      {"no session bus", Setup::kNoBus, {}, Optional(HasSubstr("No such file or directory"))},
      {"service not running",
       Setup::kNoService,
       {},
       Optional(Eq("The name io.lumbrix.Quorvel.User was not provided by any .service files"))},
      {"error reply",
       Setup::kService,
       {.list_error_name = "io.lumbrix.Quorvel.User.Error.Failed",
        .list_error_message = "share store %s unreadable"},
       Optional(Eq("share store %s unreadable"))},
      {"error reply without a message",
       Setup::kService,
       {.list_error_name = "io.lumbrix.Quorvel.User.Error.Failed"},
       Optional(Eq("io.lumbrix.Quorvel.User.Error.Failed"))},
      {"reply of another type",
       Setup::kService,
       {.list_reply = "([('doc-1', 'a.txt')],)"},
       Optional(AllOf(HasSubstr("(a(ss))"), HasSubstr("(a(sss))")))},
      {"no reply within 5000 ms",
       Setup::kService,
       {.list_reply = ListReply({{"doc-1", "a.txt", ""}}), .list_delay_ms = 7000},
       Optional(Eq("Timeout was reached"))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SessionBus> bus;
    // Declared after the bus so that it is destroyed first, while the bus it was given still
    // exists.
    std::unique_ptr<UserService> service;
    if (c.setup != Setup::kNoBus) bus = std::make_unique<SessionBus>();
    if (c.setup == Setup::kService) service = std::make_unique<UserService>(*bus, c.scenario);

    // Filled in by the driver's step, which holds references to both variables; they are declared
    // before the driver so that they outlive it.
    std::optional<MessageSeen> seen;
    bool has_close = false;
    UiDriver driver;
    driver.Then(
        "the error dialog", [] { return FindToplevel(GTK_TYPE_MESSAGE_DIALOG); },
        [&](GtkWidget *dialog) {
          seen = ReadMessageDialog(dialog);
          has_close = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
          ClickResponse(dialog, GTK_RESPONSE_CLOSE);
        });
    on_files_clicked(nullptr, state_);

    EXPECT_TRUE(driver.PumpUntilDone());
    // Must stop the test here, since the checks below read the value.
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(seen->text, "Failed to list shared files");
    EXPECT_THAT(seen->secondary, c.secondary);
    // The detail may come from the service, so it has to be shown as plain text.
    EXPECT_FALSE(seen->secondary_use_markup);
    EXPECT_TRUE(seen->modal);
    EXPECT_EQ(seen->transient_for, GTK_WINDOW(main_window_));
    EXPECT_TRUE(has_close);
    if (service) {
      EXPECT_THAT(service->Calls(), ElementsAre(kListCall));
    }
  }
}

TEST_F(FilesTest, ViewerEndingWhileDialogIsOpen) {
  SessionBus bus;
  UserService service(bus, {.list_reply = ListReply({{"doc-a", "a.txt", ""}})});
  UiDriver driver;
  // The step runs from the main loop with the dialog still open, so the viewer ends underneath it,
  // as it would when its session is lost.
  driver.Then("the Shared Files dialog", findFilesDialog, [&](GtkWidget *) { EndViewer(); });

  on_files_clicked(nullptr, state_);

  EXPECT_TRUE(driver.PumpUntilDone());
  EXPECT_EQ(state_, nullptr);
  EXPECT_EQ(findFilesDialog(), nullptr) << "the dialog outlived its parent";
}

// Both answers are held until the test releases them, which makes the time in between as long as
// the checks need. The first half watches the listing, the second an Unshare.
TEST_F(FilesTest, ViewerStaysLiveWhileTheServiceAnswers) {
  SessionBus bus;
  UserService service(bus,
                      {.list_reply = ListReply({{"doc-a", "a.txt", ""}, {"doc-b", "b.txt", ""}}),
                       .list_hold = true,
                       .unshare_hold = true});
  LoopTurns turns;
  {
    UiDriver no_dialog;  // fails on any dialog while the list is on its way
    clickNoWait([this] { on_files_clicked(nullptr, state_); });
    // A second click meanwhile is ignored: one click, one dialog.
    clickNoWait([this] { on_files_clicked(nullptr, state_); });
    // Waits until the service has the call, so that the loop is measured while an answer is really
    // outstanding.
    ASSERT_TRUE(Pump([&] { return !service.Calls().empty(); }));
    EXPECT_TRUE(turns.KeepComing()) << "the main loop stood still while the list was on its way";
  }
  // Comes after the block above because the driver there treats any dialog as a failure, and from
  // here on one is expected.
  ASSERT_TRUE(service.Release("ListSharedFiles"));
  ASSERT_TRUE(Pump([] { return findFilesDialog() != nullptr; }));
  GtkWidget *dialog = findFilesDialog();
  // Gives a dialog from the second click the chance to appear before the dialogs are counted.
  DrainMainLoop();
  EXPECT_EQ(filesDialogCount(), 1);
  EXPECT_THAT(service.Calls(), ElementsAre(kListCall));

  GtkWidget *button = unshareButtonOf(rowsOf(dialog).at(0));
  Click(button);
  // Two calls: the listing and this Unshare.
  ASSERT_TRUE(Pump([&] { return service.Calls().size() == 2; }));
  EXPECT_TRUE(turns.KeepComing()) << "the main loop stood still while the Unshare was on its way";
  // The row goes only when the answer has come, so both rows are still shown here.
  EXPECT_EQ(rowsOf(dialog).size(), 2u);
  EXPECT_FALSE(gtk_widget_get_sensitive(button)) << "the row can be unshared twice at once";
  ASSERT_TRUE(service.Release("UnshareFile"));
  EXPECT_TRUE(Pump([&] { return rowsOf(dialog).size() == 1; }));
  EXPECT_THAT(readRows(dialog), ElementsAre(RowSeen{"b.txt", "", "doc-b"}));
  EXPECT_THAT(service.Calls(), ElementsAre(kListCall, UnshareCall("doc-a")));
  ClickResponse(dialog, GTK_RESPONSE_CLOSE);
}

// The viewer ends, or lets go of a host's window (which takes the Files
// button), while a call is on its way: the call is dropped, the viewer's
// connection to the bus goes with it, and its answer reaches nothing.
TEST_F(FilesTest, ViewerEndingWhileTheServiceAnswers) {
  struct Case {
    const char *what;
    const char *held;  // the method whose call is on its way
    // Makes the call and ends what it belongs to, once the service holds it.
    std::function<void(UserService &service)> run;
  };
  const Case cases[] = {
      {"listing; the main window goes", "ListSharedFiles",
       [this](UserService &service) {
         clickNoWait([this] { on_files_clicked(nullptr, state_); });
         ASSERT_TRUE(Pump([&] { return service.Calls().size() == 1; }));
         EndViewer();
       }},
      {"listing; the Files button goes, the window stays", "ListSharedFiles",
       [this](UserService &service) {
         // Passing this button to the handler makes it the one that was clicked, so destroying it
         // alone can end the call while the main window stays.
         GtkWidget *files = gtk_button_new_with_label("Files");
         gtk_container_add(GTK_CONTAINER(main_window_), files);
         clickNoWait([&] { on_files_clicked(GTK_BUTTON(files), state_); });
         ASSERT_TRUE(Pump([&] { return service.Calls().size() == 1; }));
         gtk_widget_destroy(files);
       }},
      {"unsharing; the main window goes", "UnshareFile",
       [this](UserService &service) {
         GtkWidget *dialog = clickFiles();
         ASSERT_NE(dialog, nullptr);
         ASSERT_EQ(dialog, findFilesDialog());
         // Clicked directly and not through unshare(), which would wait for an outcome that the
         // service is holding back.
         Click(unshareButtonOf(rowsOf(dialog).at(0)));
         ASSERT_TRUE(Pump([&] { return service.Calls().size() == 2; }));
         EndViewer();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new viewer, since two of them end the one they were given.
    NewViewer();
    SessionBus bus;
    // Compared as a string, because comparing two char pointers would compare addresses.
    const bool listing = std::string(c.held) == "ListSharedFiles";
    // Just the method under test is held. In the unsharing case the listing must be answered, or
    // there would be no row to click.
    UserService service(bus, {.list_reply = ListReply({{"doc-a", "a.txt", ""}}),
                              .list_hold = listing,
                              .unshare_hold = !listing});
    c.run(service);
    // Made after the case has run, because the unsharing case opens the Shared Files dialog
    // itself.
    UiDriver no_dialog;  // fails on any dialog from here on

    // Waited for before the release, so that the answer is sent when the caller has already left
    // the bus.
    EXPECT_TRUE(Pump([&] { return service.CallersOnBus().empty(); }))
        << "the viewer kept its connection to the bus";
    EXPECT_TRUE(service.Release(c.held));
    // Lets anything that the late answer might have set off happen before the check that no dialog
    // is open.
    DrainMainLoop();
    EXPECT_EQ(FindToplevel(GTK_TYPE_DIALOG), nullptr);
    if (listing) {
      EXPECT_THAT(service.Calls(), ElementsAre(kListCall));
    } else {
      EXPECT_THAT(service.Calls(), ElementsAre(kListCall, UnshareCall("doc-a")));
    }
  }
}

// An Unshare on its way when its dialog closes still ends as it would have:
// a failure is still logged, and a success finds no row to remove.
TEST_F(FilesTest, UnshareOutlivesItsDialog) {
  struct Case {
    const char *what;
    const char *fail_id;
  };
  const Case cases[] = {
      {"success", ""},
      {"failure", "doc-a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SessionBus bus;
    UserService service(bus, {.list_reply = ListReply({{"doc-a", "a.txt", ""}}),
                              .unshare_fail_id = c.fail_id,
                              .unshare_error_name = "io.lumbrix.Quorvel.User.Error.Failed",
                              .unshare_error_message = "share store busy",
                              .unshare_hold = true});
    // Filled for the failing case alone, as a success has no warning to wait for.
    std::optional<ExpectedLog> warning;
    if (*c.fail_id != '\0') {
      warning.emplace(nullptr, "UnshareFile failed for doc-a: share store busy");
    }
    // The step returns with the Unshare still held, and the helper then closes the dialog, so the
    // answer released below finds it gone.
    withFilesDialog([&](GtkWidget *dialog) {
      Click(unshareButtonOf(rowsOf(dialog).at(0)));
      ASSERT_TRUE(Pump([&] { return service.Calls().size() == 2; }));
    });

    EXPECT_TRUE(service.Release("UnshareFile"));
    // With no row left to watch, the caller leaving the bus is the sign that the call has ended.
    EXPECT_TRUE(Pump([&] { return service.CallersOnBus().empty(); })) << "the call never ended";
    if (warning) {
      EXPECT_EQ(warning->Count(), 1);
    }
    EXPECT_THAT(service.Calls(), ElementsAre(kListCall, UnshareCall("doc-a")));
  }
}

// Getting the session bus is bounded like the calls: a bus that takes the
// connection and never answers fails the action after 5000 ms, as a call that
// gets no answer does.
TEST_F(FilesTest, SessionBusThatNeverAnswers) {
  // Serves both blocks. Each waits about 5000 ms, some 10 s together, which stays within the 20 s
  // after which the mute bus drops its connections.
  MuteBus mute;
  {
    SCOPED_TRACE("listing");
    // Holds for this block only; the earlier address is back before the second block starts its
    // own bus.
    SessionBusAddress address(mute.Address());
    std::optional<MessageSeen> seen;
    UiDriver driver;
    driver.Then(
        "the error dialog", [] { return FindToplevel(GTK_TYPE_MESSAGE_DIALOG); },
        [&](GtkWidget *dialog) {
          seen = ReadMessageDialog(dialog);
          ClickResponse(dialog, GTK_RESPONSE_CLOSE);
        });
    clickNoWait([this] { on_files_clicked(nullptr, state_); });
    EXPECT_TRUE(driver.PumpUntilDone());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->text, "Failed to list shared files");
    EXPECT_EQ(seen->secondary, "Timeout was reached");
  }
  {
    SCOPED_TRACE("unsharing");
    SessionBus bus;
    UserService service(bus, {.list_reply = ListReply({{"doc-a", "a.txt", ""}})});
    ExpectedLog warning(nullptr, "Failed to connect to session bus: Timeout was reached");
    withFilesDialog([&](GtkWidget *dialog) {
      // The listing used the working bus. Its connection must be gone before the address changes,
      // or the Unshare could go out over it and succeed.
      ASSERT_TRUE(Pump([&] { return service.CallersOnBus().empty(); }));
      SessionBusAddress address(mute.Address());
      unshare(rowsOf(dialog).at(0));
      EXPECT_THAT(readRows(dialog), ElementsAre(RowSeen{"a.txt", "", "doc-a"}));
    });
    EXPECT_EQ(warning.Count(), 1);
    // The working service saw the listing alone; the Unshare went to the mute bus and got no
    // further.
    EXPECT_THAT(service.Calls(), ElementsAre(kListCall));
  }
}

// Covers the handlers when there is nothing to act for: no state, a state without a main window,
// and an Unshare button without an id. Each must return without a dialog or a call.
TEST_F(FilesTest, ToolsNeedAMainWindow) {
  SessionBus bus;
  UserService service(bus, {.list_reply = ListReply({{"doc-a", "a.txt", ""}})});
  UiDriver driver;  // fails on any dialog that opens
  // Value-initialised, so its pointers are null, the main window among them.
  ViewerState no_window{};
  on_share_clicked(nullptr, nullptr);
  on_share_clicked(nullptr, &no_window);
  on_files_clicked(nullptr, nullptr);
  on_files_clicked(nullptr, &no_window);
  // A button without a document id.
  GtkWidget *button = GTK_WIDGET(g_object_ref_sink(gtk_button_new_with_label("Unshare")));
  // The state is a usable one here, so the missing id is what has to stop the call.
  on_unshare_clicked(GTK_BUTTON(button), state_);
  g_object_unref(button);
  // Work that a handler put off to the main loop would show up here, before the checks below.
  DrainMainLoop();

  EXPECT_TRUE(driver.Done());
  EXPECT_THAT(service.Calls(), IsEmpty());
  EXPECT_EQ(PortalArgv(), std::nullopt);
}

}  // namespace
}  // namespace qd::testing
