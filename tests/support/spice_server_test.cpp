// The SPICE test server with a real client in this process: spice-gtk's
// SpiceDisplay widgets see each enabled head's picture, follow the heads the
// test enables and disables through their "ready" property, and the stand-in
// agent records (and applies) the monitor configurations the client sends.
#include "tests/support/spice_server.h"

#include <grp.h>
#include <gtk/gtk.h>
#include <spice-client-gtk.h>
#include <spice/vd_agent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/common/gref.h"
#include "tests/support/gtk_environment.h"
#include "tests/support/main_loop.h"
#include "tests/support/tempdir.h"
#include "tests/support/wayland.h"

namespace qd::testing {
namespace {

using namespace std::chrono_literals;

// A session with a SpiceDisplay widget (monitor 0) for each display channel
// the server announces, as the viewer makes them.
class Client {
 public:
  explicit Client(const std::string &uri) : session_(AdoptGRef(spice_session_new())) {
    g_object_set(session_.get(), "uri", uri.c_str(), nullptr);
    g_signal_connect(session_.get(), "channel-new", G_CALLBACK(onChannelNew), this);
    spice_session_connect(session_.get());
  }

  ~Client() {
    // A channel still linking when the session disconnects logs a warning
    // ("incomplete link header"): the test ends once every channel has.
    Pump([&] {
      for (GObject *channel : channels_) {
        if (channel != nullptr && !linked_.contains(channel)) return false;
      }
      return true;
    });
    g_signal_handlers_disconnect_by_data(session_.get(), this);
    for (GObject *&channel : channels_) {
      if (channel != nullptr) g_signal_handlers_disconnect_by_data(channel, this);
    }
    for (auto &[id, display] : displays_) gtk_widget_destroy(display.get());
    displays_.clear();
    spice_session_disconnect(session_.get());
    session_.reset();
    // The channels end in the main loop; they do it inside the test.
    Pump([&] {
      for (GObject *channel : channels_) {
        if (channel != nullptr) return false;
      }
      return true;
    });
    for (GObject *&channel : channels_) {
      if (channel != nullptr)
        g_object_remove_weak_pointer(channel, reinterpret_cast<gpointer *>(&channel));
    }
  }

  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  SpiceMainChannel *Main() const { return main_; }
  // The inputs channel once it is open, else null.
  SpiceInputsChannel *Inputs() const { return inputs_open_ ? inputs_ : nullptr; }
  bool Opened(int id) const { return opened_.contains(id); }

  bool Ready(int id) const {
    const auto it = displays_.find(id);
    if (it == displays_.end()) return false;
    gboolean ready = FALSE;
    g_object_get(it->second.get(), "ready", &ready, nullptr);
    return ready;
  }

  // Turns the main loop until display `id`'s readiness is `ready`.
  bool WaitReady(int id, bool ready) {
    return Pump([&] { return Ready(id) == ready; });
  }

  // Whether display `id` is ready with a primary surface of that size whose
  // middle and corners have that colour: cheap enough to check on every turn
  // of the main loop, which Pump's ticking source would otherwise crowd
  // spice-gtk's idle callbacks out of.
  bool Shows(int id, SpiceSize size, uint32_t colour) const {
    const auto it = display_channels_.find(id);
    SpiceDisplayPrimary primary{};
    if (!Ready(id) || it == display_channels_.end() || *it->second == nullptr ||
        !spice_display_channel_get_primary(SPICE_CHANNEL(*it->second), 0, &primary) ||
        primary.width != size.width || primary.height != size.height) {
      return false;
    }
    auto at = [&](int x, int y) {
      uint32_t pixel;
      std::memcpy(&pixel, primary.data + y * primary.stride + x * 4, sizeof pixel);
      return pixel & 0xffffff;
    };
    const int w = primary.width - 1;
    const int h = primary.height - 1;
    return at(w / 2, h / 2) == colour && at(0, 0) == colour && at(w, 0) == colour &&
           at(0, h) == colour && at(w, h) == colour;
  }

  // The picture of a ready display, every pixel of it: its size and, when it
  // is a solid fill, its colour (0xRRGGBB), else nullopt.
  std::pair<SpiceSize, std::optional<uint32_t>> Picture(int id) const {
    auto pixbuf = AdoptGRef(spice_display_get_pixbuf(SPICE_DISPLAY(displays_.at(id).get())));
    if (!pixbuf) return {};
    const int width = gdk_pixbuf_get_width(pixbuf.get());
    const int height = gdk_pixbuf_get_height(pixbuf.get());
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
    const guchar *pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    auto at = [&](int x, int y) {
      const guchar *p = pixels + y * stride + x * channels;
      return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[2]};
    };
    std::optional<uint32_t> colour = at(0, 0);
    for (int y = 0; y < height && colour; ++y) {
      for (int x = 0; x < width && colour; ++x) {
        if (at(x, y) != *colour) colour.reset();
      }
    }
    return {{width, height}, colour};
  }

 private:
  static void onChannelNew(SpiceSession *session, SpiceChannel *channel, Client *self) {
    GObject *&slot = self->channels_.emplace_back(G_OBJECT(channel));
    g_object_add_weak_pointer(G_OBJECT(channel), reinterpret_cast<gpointer *>(&slot));
    g_signal_connect(channel, "channel-event", G_CALLBACK(onChannelEvent), self);
    if (SPICE_IS_MAIN_CHANNEL(channel)) self->main_ = SPICE_MAIN_CHANNEL(channel);
    if (SPICE_IS_INPUTS_CHANNEL(channel)) {
      self->inputs_ = SPICE_INPUTS_CHANNEL(channel);
      spice_channel_connect(channel);
    }
    if (!SPICE_IS_DISPLAY_CHANNEL(channel)) return;
    int id = -1;
    g_object_get(channel, "channel-id", &id, nullptr);
    self->display_channels_[id] = &slot;
    // The widget connects the channel and follows its primary surface.
    self->displays_.emplace(id, GRef<GtkWidget>(GTK_WIDGET(g_object_new(
                                    SPICE_TYPE_DISPLAY, "session", session, "channel-id", id,
                                    "monitor-id", 0, "grab-keyboard", FALSE, nullptr))));
  }

  static void onChannelEvent(SpiceChannel *channel, SpiceChannelEvent event, Client *self) {
    // Opened or failed, its link is over.
    self->linked_.insert(G_OBJECT(channel));
    if (SPICE_IS_INPUTS_CHANNEL(channel)) self->inputs_open_ = event == SPICE_CHANNEL_OPENED;
    if (!SPICE_IS_DISPLAY_CHANNEL(channel)) return;
    int id = -1;
    g_object_get(channel, "channel-id", &id, nullptr);
    if (event == SPICE_CHANNEL_OPENED) self->opened_.insert(id);
  }

  GRef<SpiceSession> session_;
  // Borrowed: the session's.
  SpiceMainChannel *main_ = nullptr;
  SpiceInputsChannel *inputs_ = nullptr;
  bool inputs_open_ = false;
  std::map<int, GRef<GtkWidget>> displays_;
  std::set<int> opened_;
  // The channels that told how their link ended; only compared, never
  // dereferenced.
  std::set<GObject *> linked_;
  // Every channel of the session, each cleared by GLib when the channel goes
  // (a deque, whose elements stay where they are as it grows).
  std::deque<GObject *> channels_;
  // The display channels' places in channels_.
  std::map<int, GObject **> display_channels_;
};

SpiceServerOptions WithHeads(std::vector<SpiceHead> heads) {
  SpiceServerOptions options;
  options.heads = std::move(heads);
  return options;
}

bool AgentConnected(SpiceMainChannel *main) {
  gboolean connected = FALSE;
  if (main != nullptr) g_object_get(main, "agent-connected", &connected, nullptr);
  return connected;
}

TEST(SpiceServerTest, EnabledHeadsShowTheirColourAtTheirSizeAndDisabledOnesNothing) {
  SpiceTestServer server(WithHeads({{640, 480, true}, {800, 600, true}, {1024, 768, false}}));
  EXPECT_EQ(server.Head(0), (SpiceSize{640, 480}));
  EXPECT_EQ(server.Head(2), std::nullopt);
  Client client(server.Uri());
  for (int head : {0, 1}) {
    SCOPED_TRACE("head " + std::to_string(head));
    // A client that connects gets the picture before the display is ready.
    ASSERT_TRUE(client.WaitReady(head, true));
    EXPECT_EQ(client.Picture(head),
              std::pair(*server.Head(head), std::optional(SpiceTestServer::HeadColour(head))));
  }
  // Display 2 is linked, and has nothing to show.
  ASSERT_TRUE(Pump([&] { return client.Opened(2) && server.ChannelConnected("display", 2); }));
  DrainMainLoop();
  EXPECT_FALSE(client.Ready(2));
  // A guest without an agent.
  EXPECT_FALSE(AgentConnected(client.Main()));
}

// spice-gtk treats display 0 apart (a disabled display 0 keeps its mark), so
// both kinds are turned off and on.
TEST(SpiceServerTest, DisplaysFollowTheHeadsTheTestEnablesAndDisables) {
  SpiceTestServer server(WithHeads({{640, 480, true}, {800, 600, false}}));
  std::optional<Client> client(std::in_place, server.Uri());
  ASSERT_TRUE(client->WaitReady(0, true));
  ASSERT_TRUE(Pump([&] { return client->Opened(1); }));
  DrainMainLoop();
  EXPECT_FALSE(client->Ready(1));

  for (int head : {1, 0, 1}) {
    SCOPED_TRACE("head " + std::to_string(head));
    if (server.Head(head)) {
      server.Disable(head);
      EXPECT_EQ(server.Head(head), std::nullopt);
      EXPECT_TRUE(client->WaitReady(head, false));
    }
    server.Enable(head);
    ASSERT_TRUE(client->WaitReady(head, true));
    // The picture may follow: a display that keeps its mark (display 0, or
    // one enabled again within a second) is ready once it has a surface.
    const uint32_t colour = SpiceTestServer::HeadColour(head);
    ASSERT_TRUE(Pump([&] { return client->Shows(head, *server.Head(head), colour); }))
        << server.Log();
    EXPECT_EQ(client->Picture(head), std::pair(*server.Head(head), std::optional(colour)));
  }

  // A guest that changes a display's resolution itself.
  server.Resize(1, 320, 240);
  EXPECT_EQ(server.Head(1), (SpiceSize{320, 240}));
  EXPECT_TRUE(Pump([&] {
    return client->Shows(1, {320, 240}, SpiceTestServer::HeadColour(1));
  })) << server.Log();

  // The server leaves cleanly once its client is gone.
  client.reset();
  EXPECT_EQ(server.Stop(), 0) << server.Log();
}

struct AgentCase {
  const char *name;
  bool sparse;
  bool resize;
};

void PrintTo(const AgentCase &c, std::ostream *out) {
  *out << c.name;
}

class SpiceServerAgentTest : public ::testing::TestWithParam<AgentCase> {};

TEST_P(SpiceServerAgentTest, RecordsTheClientsMonitorConfiguration) {
  const AgentCase &c = GetParam();
  SpiceServerOptions options = WithHeads({{1024, 768, true}, {1024, 768, true}});
  options.agent = true;
  options.sparse = c.sparse;
  options.resize = c.resize;
  SpiceTestServer server(options);
  std::optional<Client> client(std::in_place, server.Uri());
  ASSERT_TRUE(client->WaitReady(0, true));
  ASSERT_TRUE(client->WaitReady(1, true));
  ASSERT_TRUE(Pump([&] {
    return AgentConnected(client->Main()) &&
           spice_main_channel_agent_test_capability(client->Main(), VD_AGENT_CAP_MONITORS_CONFIG);
  }));
  EXPECT_EQ(
      spice_main_channel_agent_test_capability(client->Main(), VD_AGENT_CAP_SPARSE_MONITORS_CONFIG),
      c.sparse);

  spice_main_channel_update_display_enabled(client->Main(), 0, TRUE, FALSE);
  spice_main_channel_update_display_enabled(client->Main(), 1, TRUE, FALSE);
  spice_main_channel_update_display(client->Main(), 0, 0, 0, 1280, 720, FALSE);
  spice_main_channel_update_display(client->Main(), 1, 1280, 0, 800, 600, FALSE);
  ASSERT_TRUE(spice_main_channel_send_monitor_config(client->Main()));

  const std::vector<SpiceMonitor> asked = {{1280, 720, 0, 0, 32}, {800, 600, 1280, 0, 32}};
  const auto config = server.WaitForMonitorConfig(
      [](const SpiceMonitorConfig &config) { return config.monitors.size() >= 2; });
  ASSERT_TRUE(config);
  ASSERT_GE(config->monitors.size(), 2u);
  EXPECT_EQ(std::vector(config->monitors.begin(), config->monitors.begin() + 2), asked);
  // A sparse configuration goes on with the displays the client has not
  // enabled, zero-sized; a dense one stops.
  if (c.sparse) {
    EXPECT_GT(config->monitors.size(), 2u);
    for (size_t i = 2; i < config->monitors.size(); ++i) {
      EXPECT_EQ(config->monitors[i].width, 0) << "monitor " << i;
    }
  } else {
    EXPECT_EQ(config->monitors.size(), 2u);
  }
  EXPECT_EQ(server.MonitorConfigs().size(), 1u);

  // A command's answer comes after what the configuration caused.
  server.Enable(0);
  const SpiceSize want0 = c.resize ? SpiceSize{1280, 720} : SpiceSize{1024, 768};
  const SpiceSize want1 = c.resize ? SpiceSize{800, 600} : SpiceSize{1024, 768};
  EXPECT_EQ(server.Head(0), want0);
  EXPECT_EQ(server.Head(1), want1);
  EXPECT_TRUE(Pump([&] {
    return client->Shows(0, want0, SpiceTestServer::HeadColour(0)) &&
           client->Shows(1, want1, SpiceTestServer::HeadColour(1));
  })) << server.Log();

  // The server leaves cleanly once its client is gone.
  client.reset();
  EXPECT_EQ(server.Stop(), 0) << server.Log();
}

INSTANTIATE_TEST_SUITE_P(Agents, SpiceServerAgentTest,
                         ::testing::Values(AgentCase{"Dense", false, true},
                                           AgentCase{"Sparse", true, true},
                                           AgentCase{"FixedSize", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SpiceServerTest, ControlCommandsThatCannotBeDoneAreRefused) {
  SpiceTestServer server(WithHeads({{640, 480, true}, {640, 480, false}}));
  const struct {
    const char *line;
    const char *reply;
  } cases[] = {
      {"enable 2", "error no head 2"},
      {"disable -1", "error no head -1"},
      {"enable one", "error no head one"},
      {"enable", "error wrong arguments: \"enable\""},
      {"disable 0 1", "error wrong arguments: \"disable 0 1\""},
      {"resize 1 0x240", "error bad size \"0x240\""},
      {"resize 1 320", "error bad size \"320\""},
      {"start 1", "error unknown command \"start 1\""},
      {"quit now", "error wrong arguments: \"quit now\""},
      {"", "error empty command"},
      // Done already: nothing to do.
      {"enable 0", "ok"},
      {"disable 1", "ok"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(server.Command(c.line), c.reply);
  }
  EXPECT_THROW(server.Enable(2), std::runtime_error);
  EXPECT_EQ(server.Head(0), (SpiceSize{640, 480}));
  EXPECT_EQ(server.Head(1), std::nullopt);
}

// The keyboard puts the bytes of each key back together: plain keys, keys
// with the E0 prefix, and Pause, whose bytes start with E1. spice-gtk takes
// the keys numbered as the viewer numbers them and sends the scancode set 1
// bytes.
TEST(SpiceServerTest, KeyboardRecordsTheScancodesItReceives) {
  SpiceTestServer server;
  Client client(server.Uri());
  ASSERT_TRUE(Pump([&] {
    return client.Inputs() != nullptr && server.ChannelConnected("inputs", 0);
  })) << server.Log();
  // A, left Ctrl, right Ctrl, Super, Print Screen, F4, Delete.
  const uint32_t keys[] = {0x1e, 0x1d, 0x11d, 0x15b, 0x137, 0x3e, 0x153};
  std::vector<SpiceKey> sent;
  for (const uint32_t key : keys) {
    spice_inputs_channel_key_press(client.Inputs(), key);
    spice_inputs_channel_key_release(client.Inputs(), key);
    sent.push_back({key, true});
    sent.push_back({key, false});
  }
  // Pause as SpiceDisplay sends it, the bytes of a hardware keyboard: E1 1D
  // (spice-gtk's 0x21d) and 45, then E1 9D and C5.
  spice_inputs_channel_key_press(client.Inputs(), 0x21d);
  spice_inputs_channel_key_press(client.Inputs(), 0x45);
  spice_inputs_channel_key_release(client.Inputs(), 0x21d);
  spice_inputs_channel_key_release(client.Inputs(), 0x45);
  sent.push_back({0xe11d45, true});
  sent.push_back({0xe11d45, false});
  EXPECT_TRUE(Pump([&] { return server.Keys().size() >= sent.size(); })) << server.Log();
  EXPECT_EQ(server.Keys(), sent);
}

// Whether `user` can connect to the socket at `path`: a child process with
// only that account's ids tries.
bool CanConnectAs(const SessionUser &user, const std::string &path) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(2);
    _exit(SocketAccepts(path) ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SpiceServerTest, OnlyASharedSocketIsOpenToAnotherAccount) {
  const SessionUser user = SessionUser::ForTests();
  if (user.uid == geteuid()) GTEST_SKIP() << "trying another account needs root";
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "private");
    SpiceServerOptions options;
    options.shared = shared;
    SpiceTestServer server(options);
    EXPECT_TRUE(SocketAccepts(server.SocketPath()));
    EXPECT_EQ(CanConnectAs(user, server.SocketPath()), shared);
  }
}

// Command lines as a person types them, with the control channel on standard
// input and output: a bad one is refused with one line on standard error; a
// good one reports its heads and readiness, and ends with its input.
TEST(SpiceServerTest, CommandLines) {
  TempDir dir;
  const std::string sock = dir.Sub("s.sock");
  WriteFile(dir.Sub("file"), "not a socket");
  const std::string long_path = dir.Path() + "/" + std::string(120, 'a');
  const std::string prefix = "spice-test-server: ";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--socket", sock, "--head", "disabled", "--head", "640x480", "--agent", "--sparse"},
       0,
       "head 1 enabled 640x480\nready\n",
       ""},
      {{"--socket", sock}, 0, "head 0 enabled 1024x768\nready\n", ""},
      {{}, 2, "", "--socket is required"},
      {{"--socket", sock, "--head", "0x5"},
       2,
       "",
       "bad head \"0x5\": want WxH (1 to 8192 each), \"disabled\", or both"},
      {{"--socket", sock, "--head", "640x480,off"},
       2,
       "",
       "bad head \"640x480,off\": want WxH (1 to 8192 each), \"disabled\", or both"},
      {{"--socket", sock, "--head", "9000x10"},
       2,
       "",
       "bad head \"9000x10\": want WxH (1 to 8192 each), \"disabled\", or both"},
      {{"--socket", sock, "--head=1x1", "--head=1x1", "--head=1x1", "--head=1x1", "--head=1x1",
        "--head=1x1", "--head=1x1", "--head=1x1", "--head=1x1"},
       2,
       "",
       "at most 8 heads"},
      {{"--socket", sock, "--sparse"}, 2, "", "--sparse needs --agent"},
      {{"--socket", sock, "--socket-mode", "0999"},
       2,
       "",
       "bad --socket-mode \"0999\": want octal, as 0666"},
      {{"--socket", sock, "--control-fd", "999"}, 2, "", "--control-fd 999 is not open"},
      {{"--socket", sock, "--frob"}, 2, "", "Unknown option --frob"},
      {{"--socket", sock, "extra"}, 2, "", "unexpected argument \"extra\""},
      {{"--socket", dir.Sub("file")}, 1, "", dir.Sub("file") + " exists and is not a socket"},
      {{"--socket", long_path},
       1,
       "",
       "socket path too long (" + std::to_string(long_path.size()) +
           " bytes, at most 107): " + long_path},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {SpiceTestServer::Program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandResult result = RunCommand(argv, {}, 30s);
    EXPECT_EQ(result.ExitCode(), c.status);
    EXPECT_EQ(result.err, c.err.empty() ? "" : prefix + c.err + "\n");
    EXPECT_EQ(result.out, c.out);
  }
}

}  // namespace
}  // namespace qd::testing

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(
      new qd::testing::GtkEnvironment(qd::testing::GtkEnvironment::SessionBusLife::kWholeRun));
  return RUN_ALL_TESTS();
}
