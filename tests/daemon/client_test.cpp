// The system daemon client against the quorvel-system stand-in on a private
// system bus.
#include "internal/adapter/daemon/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "internal/adapter/daemon/decode_internal.h"
#include "tests/fixtures/system-daemon/standin.h"
#include "tests/support/main_loop.h"
#include "tests/support/servers.h"

namespace qd::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DbusDaemon;
using testing::SystemDaemon;

// The same id stands in kToml, and GetDecodesTheConfiguration compares the two, so change them
// together.
constexpr const char *kId = "0b7c6f39-8d58-4a43-9f0e-5a1b8b1f2c3d";
constexpr const char *kToml =
    "name = \"Work\"\nid = \"0b7c6f39-8d58-4a43-9f0e-5a1b8b1f2c3d\"\n[spice]\naddr = "
    "\"spice.sock\"\n";

// Builds the text form of a user error: a fixed prefix followed by a JSON object. For "busy %s"
// and {"x"} that is quorvel-usererr:{"args":["x"],"format":"busy %s"}, as the JSON library sorts
// the keys.
std::string userErrorText(const std::string &format, const std::vector<std::string> &args) {
  return "quorvel-usererr:" + json{{"format", format}, {"args", args}}.dump();
}

// Unique names on the bus other than the bus itself: who is connected.
std::vector<std::string> peersOn(const std::string &address) {
  // Opens a connection of its own for the question, which therefore shows up in the answer and has
  // to be left out below.
  g_autoptr(GDBusConnection) conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  std::vector<std::string> peers;
  if (conn == nullptr) return peers;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  const char *self = g_dbus_connection_get_unique_name(conn);
  g_autoptr(GVariantIter) names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const char *name = nullptr;
  while (g_variant_iter_loop(names, "&s", &name)) {
    // Unique names start with a colon. Skipping the well-known names counts a connection once,
    // even if it also owns a name such as the daemon's.
    if (name[0] == ':' && std::string(name) != self) peers.push_back(name);
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  return peers;
}

// This process's sockets that are connected to the bus at `address`.
std::set<int> socketsTo(const std::string &address) {
  const std::string prefix = "unix:path=";
  // Cuts the path out of an address like "unix:path=/tmp/bus,guid=...". Without a comma find gives
  // npos, and the count, still huge after the subtraction, makes substr take the rest.
  const std::string path = address.substr(prefix.size(), address.find(',') - prefix.size());
  std::set<int> fds;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    sockaddr_un peer{};
    socklen_t size = sizeof peer;
    // getpeername fails for descriptors that are no connected sockets, including the one that the
    // directory listing itself holds open, so those drop out here.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) == 0 &&
        peer.sun_family == AF_UNIX && path == peer.sun_path) {
      fds.insert(fd);
    }
  }
  return fds;
}

// A peer at a unix socket of its own that answers each line the client sends
// with what `answer` gives for it (nothing for empty text), until the client
// or the peer goes.
class FakeBus {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns. The answer function runs on that thread, not on the test's.
  explicit FakeBus(std::function<std::string(std::string_view line)> answer)
      : answer_(std::move(answer)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dir_.Sub("bus").c_str());
    if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener_, 1) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot set up a fake bus");
    }
    server_ = std::thread([this] { serve(); });
  }
  ~FakeBus() {
    (void)!write(stop_[1], "", 1);
    // The byte written to the pipe wakes the thread from its poll. It must have ended before the
    // descriptors are closed, since it may still be using them.
    server_.join();
    for (int fd : {peer_, listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  std::string Address() const { return "unix:path=" + dir_.Sub("bus"); }

 private:
  // Waits for `fd` to be readable; false once the peer is to stop.
  bool ready(int fd) {
    pollfd fds[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // The poll has no time limit, so the stop pipe is what ends a wait on a silent client. A stop
    // wins even if fd is readable as well.
    return poll(fds, 2, -1) > 0 && fds[1].revents == 0;
  }
  void serve() {
    // Serves a single client. Its descriptor goes into peer_, which the destructor closes after
    // the join.
    if (!ready(listener_) || (peer_ = accept(listener_, nullptr, nullptr)) < 0) return;
    // Lives across reads, because one read may end in the middle of a line or bring several lines
    // at once.
    std::string line;
    char buf[512];
    ssize_t n;
    while (ready(peer_) && (n = read(peer_, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        // The client's first byte is a NUL; every line ends with CR LF.
        if (buf[i] == '\0' || buf[i] == '\r') continue;
        if (buf[i] != '\n') {
          line += buf[i];
          continue;
        }
        const std::string reply = answer_(line);
        line.clear();
        if (!reply.empty() && write(peer_, reply.data(), reply.size()) < 0) return;
      }
    }
  }

  std::function<std::string(std::string_view)> answer_;
  testing::TempDir dir_;
  int listener_ = -1;
  int peer_ = -1;
  int stop_[2] = {-1, -1};
  std::thread server_;
};

// Each operation runs to its end through Await, as the program runs it
// without a display.
Result<Client> connect(const Context &ctx) {
  // NewClient reports through a callback; Await turns that into a plain return value, so that the
  // tests read top to bottom.
  return Await<Result<Client>>(
      [&](Callback<Result<Client>> done) { NewClient(ctx, std::move(done)); });
}
Result<std::vector<api::VirtualMachine>> listVMs(const Client &client,
                                                 const std::vector<std::string> &users = {}) {
  using Out = Result<std::vector<api::VirtualMachine>>;
  // The empty context sets no deadline, so a list ends just with a reply or an error.
  return Await<Out>(
      [&](Callback<Out> done) { client.VirtualMachineList(Context(), users, std::move(done)); });
}
VirtualMachineGetResult getVM(const Client &client, const std::string &id,
                              const std::vector<std::string> &users = {}) {
  return Await<VirtualMachineGetResult>([&](Callback<VirtualMachineGetResult> done) {
    client.VirtualMachineGet(Context(), id, users, std::move(done));
  });
}
// Unlike the list and fetch helpers this one takes a context, which lets tests end a start by
// deadline or by cancelling.
Status startVM(const Client &client, const Context &ctx, const std::string &id,
               const std::vector<std::string> &users = {}) {
  return Await<Status>([&](Callback<Status> done) {
    client.VirtualMachineStartContext(ctx, id, users, std::move(done));
  });
}

// Gives each test a private bus. SetUp points the system bus address at it, so a test has to
// create its client after that, and calls Start first if the daemon is to be present.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1); }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  SystemDaemon &Start(const json &scenario) {
    daemon_.emplace(bus_.Address(), scenario);
    return *daemon_;
  }
  Client Connect() {
    auto client = connect(Context());
    // Throws because the fatal ASSERT macros work only in functions that return void.
    if (!client) throw std::runtime_error("NewClient: " + client.error().Text());
    return std::move(*client);
  }
  // Nobody but the stand-in is left on the bus.
  bool OnlyDaemonConnected() {
    // Polls for up to five seconds, since the bus notices a closed connection a little after the
    // client has closed it.
    return testing::WaitUntil([&] { return peersOn(bus_.Address()).size() == 1; }, 5s);
  }

  DbusDaemon bus_{DbusDaemon::Role::kSystem};
  std::optional<SystemDaemon> daemon_;
};

TEST_F(ClientTest, NewClientPingsTheMainObjectAndKeepsItsConnection) {
  auto &daemon = Start({});
  auto client = connect(Context());
  ASSERT_TRUE(client) << client.error().Text();
  const auto calls = daemon.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].object, "/io/lumbrix/Quorvel/System");
  EXPECT_EQ(calls[0].interface, "io.lumbrix.Quorvel.System");
  EXPECT_EQ(calls[0].method, "Ping");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{});
  EXPECT_EQ(calls[0].flags, 0);
  const auto peers = peersOn(bus_.Address());
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_NE(std::find(peers.begin(), peers.end(), calls[0].sender), peers.end());
  // The ping went over the connection that the client keeps: it is the one
  // that leaves when the client closes.
  EXPECT_TRUE(client->Close());
  EXPECT_TRUE(
      testing::WaitUntil([&] { return daemon.Gone() == std::vector{calls[0].sender}; }, 5s));
}

TEST_F(ClientTest, ConnectionIsCloseOnExec) {
  Start({});
  // Sockets to the bus that were open before the client existed; what is new afterwards must be
  // the client's.
  const std::set<int> before = socketsTo(bus_.Address());
  Client client = Connect();
  std::vector<int> added;
  for (int fd : socketsTo(bus_.Address())) {
    if (before.count(fd) == 0) added.push_back(fd);
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(fcntl(added[0], F_GETFD) & FD_CLOEXEC);
}

TEST_F(ClientTest, CloseEndsTheConnectionForEveryCopy) {
  auto &daemon = Start({});
  Client client = Connect();
  Client copy = client;
  // The sender of the ping is the client's unique name on the bus, by which its departure is
  // recognised below.
  const std::string sender = daemon.Calls().at(0).sender;
  EXPECT_TRUE(client.Close());
  EXPECT_TRUE(testing::WaitUntil([&] { return daemon.Gone() == std::vector{sender}; }, 5s));
  // A second Close is not silently accepted: it reports that the connection is closed already.
  EXPECT_EQ(client.Close().error().Text(), "the connection is closed");
  for (const Client *c : {&client, &copy}) {
    EXPECT_EQ(listVMs(*c).error().Text(), "the connection is closed");
    EXPECT_EQ(getVM(*c, kId).vm.error().Text(), "the connection is closed");
    EXPECT_EQ(startVM(*c, Context(), kId).error().Text(), "the connection is closed");
  }
  // The calls after Close failed within the client; the daemon saw nothing but the first ping.
  EXPECT_EQ(daemon.Methods(), std::vector<std::string>{"Ping"});
}

TEST_F(ClientTest, PendingCallKeepsTheConnectionWhenTheClientGoes) {
  auto &daemon = Start({{"ListVMs", {{{"hold", true}, {"reply", "[]"}}}}});
  // Held in an optional so that the client can be destroyed in the middle of its own call.
  std::optional<Client> client = Connect();
  using Out = Result<std::vector<api::VirtualMachine>>;
  auto vms = Await<Out>([&](Callback<Out> done) {
    client->VirtualMachineList(Context(), {}, std::move(done));
    // From here on the pending call alone must keep the connection open. The reply is released
    // after the daemon confirms that it holds the call, so the client is surely gone before the
    // answer comes.
    client.reset();
    EXPECT_TRUE(daemon.WaitHeld("ListVMs"));
    EXPECT_TRUE(daemon.Release("ListVMs"));
  });
  EXPECT_TRUE(vms) << vms.error().Text();
  // Once the call has been answered nothing needs the connection any more, and it must leave the
  // bus.
  EXPECT_TRUE(OnlyDaemonConnected());
}

TEST_F(ClientTest, NewClientFailsWithoutABus) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto client = connect(Context());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "Could not connect: No such file or directory");
}

// Peers that are no bus, each given as its answer to every line the client
// sends: a refusal of every mechanism, silence, and a bus that authenticates
// the client and then never answers its Hello.
TEST_F(ClientTest, NewClientAgainstAPeerThatIsNoBus) {
  // Plays the server's side of the D-Bus login. "AUTH EXTERNAL" has to be tested before plain
  // "AUTH", which is a prefix of it. Everything after the descriptor negotiation, the Hello
  // included, gets no answer.
  const auto hello_unanswered = [](std::string_view line) -> std::string {
    if (line.starts_with("AUTH EXTERNAL")) return "OK 0123456789abcdef0123456789abcdef\r\n";
    if (line.starts_with("AUTH")) return "REJECTED EXTERNAL\r\n";
    if (line.starts_with("NEGOTIATE_UNIX_FD")) return "AGREE_UNIX_FD\r\n";
    return "";
  };
  struct Case {
    const char *name;
    std::function<std::string(std::string_view)> answer;
    // The caller's deadline; none for 0.
    std::chrono::milliseconds timeout;
    std::string want;
  } cases[] = {
      {"refuses every mechanism",
       [](std::string_view) { return std::string("REJECTED KERBEROS_V4\r\n"); }, 0ms,
       "Exhausted all available authentication mechanisms (tried: ) (available: KERBEROS_V4)"},
      {"silent", [](std::string_view) { return std::string(); }, 300ms,
       "context deadline exceeded"},
      {"never answers Hello", hello_unanswered, 300ms, "context deadline exceeded"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeBus peer(c.answer);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", peer.Address().c_str(), 1);
    // The refusing peer gets no deadline, so that case has to end through the refusal alone, while
    // the silent ones end through their 300 ms.
    const Context ctx = c.timeout > 0ms ? Context::WithTimeout(Context(), c.timeout) : Context();
    // Shared with the callback, so that the slot still exists if the test returns early and the
    // result comes later.
    auto client = std::make_shared<std::optional<Result<Client>>>();
    NewClient(ctx, [client](Result<Client> r) { client->emplace(std::move(r)); });
    // The connect ends with the context: GDBus's own limit of 25 s on the
    // Hello, and a silent peer's none, never come into it.
    ASSERT_TRUE(testing::Pump([&] { return client->has_value(); }, 20s));
    ASSERT_FALSE(**client);
    EXPECT_EQ((*client)->error().Text(), c.want);
  }
}

TEST_F(ClientTest, NewClientFailsWhenTheDaemonIsAbsent) {
  auto client = connect(Context());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(),
            "The name io.lumbrix.Quorvel.System was not provided by any .service files");
  EXPECT_TRUE(testing::WaitUntil([&] { return peersOn(bus_.Address()).empty(); }, 5s));
}

TEST_F(ClientTest, FailedPingClosesTheConnectionAndIsNeverAUserError) {
  struct Case {
    const char *name;
    json ping;
    std::string want;
  } cases[] = {
      {"error reply",
       {{"error", "io.lumbrix.Quorvel.Error"}, {"message", "not ready"}},
       "not ready"},
      {"user-error text",
       {{"error", "io.lumbrix.Quorvel.Error"}, {"message", userErrorText("busy %s", {"x"})}},
       userErrorText("busy %s", {"x"})},
      {"two strings",
       {{"reply_body", "('a', 'b')"}},
       "unexpected reply to Ping: want one string, got (ss)"},
      {"no value", {{"reply_body", "()"}}, "unexpected reply to Ping: want one string, got ()"},
      {"a number", {{"reply_body", "(7,)"}}, "unexpected reply to Ping: want one string, got (i)"},
  };
  // The user-error text is expected back word for word, prefix included, although the other
  // methods would turn it into a readable message. A reply that is no single string fails too, and
  // the error names the type that came instead.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto &daemon = Start({{"Ping", {c.ping}}});
    auto client = connect(Context());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text(), c.want);
    EXPECT_TRUE(OnlyDaemonConnected());
    EXPECT_EQ(daemon.Methods(), std::vector<std::string>{"Ping"});
  }
}

TEST_F(ClientTest, UnansweredPingEndsAfterFiveSeconds) {
  Start({{"Ping", {{{"no_reply", true}}}}});
  auto client = connect(Context());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(OnlyDaemonConnected());
}

TEST_F(ClientTest, PingKeepsTheCallersDeadline) {
  // Slower than the 5 seconds that an empty context would get.
  Start({{"Ping", {{{"delay_ms", 5500}, {"reply", "pong"}}}}});
  // The reply after 5.5 seconds arrives within the caller's 20, so this succeeds only if the
  // caller's deadline replaces the five-second limit.
  auto client = connect(Context::WithTimeout(Context(), 20s));
  EXPECT_TRUE(client) << client.error().Text();

  Start({{"Ping", {{{"no_reply", true}}}}});
  // A caller's deadline shorter than five seconds counts as well.
  auto short_deadline = connect(Context::WithTimeout(Context(), 200ms));
  ASSERT_FALSE(short_deadline);
  EXPECT_EQ(short_deadline.error().Text(), "context deadline exceeded");
}

TEST_F(ClientTest, PingUnderACanceledContext) {
  Start({});
  Context ctx;
  ctx.Cancel();
  auto client = connect(ctx);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "context canceled");
  EXPECT_TRUE(OnlyDaemonConnected());
}

TEST_F(ClientTest, ListDecodesEntriesInOrder) {
  const json list = json::array({
      {{"id", "id-1"},
       {"name", "One"},
       {"owner", "alice"},
       {"config", "c1"},
       {"status", "running"}},
      {{"id", "id-2"}, {"name", "Two"}, {"extra", 5}},
  });
  Start({{"ListVMs", {{{"reply", list.dump()}}}}});
  Client client = Connect();
  auto vms = listVMs(client);
  ASSERT_TRUE(vms) << vms.error().Text();
  ASSERT_EQ(vms->size(), 2u);
  EXPECT_EQ((*vms)[0].id(), "id-1");
  EXPECT_EQ((*vms)[0].name(), "One");
  EXPECT_EQ((*vms)[0].owner(), "alice");
  EXPECT_EQ((*vms)[0].config(), "c1");
  EXPECT_EQ((*vms)[0].status(), "running");
  EXPECT_EQ((*vms)[1].id(), "id-2");
  // Keys missing from an entry decode to empty strings, and the unknown key "extra" is ignored.
  EXPECT_EQ((*vms)[1].owner(), "");
  EXPECT_EQ((*vms)[1].status(), "");
}

TEST_F(ClientTest, ListReplyDecoding) {
  struct Case {
    const char *reply;
    int entries;  // -1: an error
    const char *error;
  } cases[] = {
      {"[]", 0, ""},
      {"null", 0, ""},
      {" [ ] ", 0, ""},
      {"[null]", 1, ""},
      {R"([{"id": null, "name": "A"}])", 1, ""},
      {R"([{"id": 7, "name": "A"}])", -1,
       "json: cannot decode number into field \"id\" of type string"},
      {R"([{"name": ["A"]}])", -1, "json: cannot decode array into field \"name\" of type string"},
      {R"({"id": "a"})", -1, "json: cannot decode object into a VM list"},
      {R"(["a"])", -1, "json: cannot decode string into a VM list entry"},
      {"", -1, nullptr},
      {"[", -1, nullptr},
      {"[] []", -1, nullptr},
      {"not json", -1, nullptr},
  };
  // A null list counts as empty, and a null entry or field takes its default, so "[null]" gives
  // one entry. A value of the wrong type fails the whole list.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    Start({{"ListVMs", {{{"reply", c.reply}}}}});
    Client client = Connect();
    auto vms = listVMs(client);
    if (c.entries >= 0) {
      ASSERT_TRUE(vms) << vms.error().Text();
      EXPECT_EQ(vms->size(), static_cast<size_t>(c.entries));
    } else {
      ASSERT_FALSE(vms);
      if (c.error != nullptr) {
        EXPECT_EQ(vms.error().Text(), c.error);
      } else {
        // rfind with position 0 tests for a prefix. The rest of a parse error is the JSON
        // library's wording and is not compared.
        EXPECT_EQ(vms.error().Text().rfind("json: parse error", 0), 0u) << vms.error().Text();
      }
    }
  }
}

TEST_F(ClientTest, OnlyTheFirstUserIsSent) {
  auto &daemon = Start({
      {"ListVMs", {{{"reply", "[]"}}}},
      {"GetVM", {{{"reply", json{{"config", kToml}}.dump()}}}},
      {"StartVM", {{{"reply_body", "()"}}}},
  });
  Client client = Connect();
  ASSERT_TRUE(listVMs(client));
  ASSERT_TRUE(listVMs(client, {"alice"}));
  // Of several users just the first may reach the daemon, here "bob".
  ASSERT_TRUE(listVMs(client, {"bob", "carol"}));
  ASSERT_TRUE(getVM(client, kId).vm);
  ASSERT_TRUE(getVM(client, kId, {"bob", "carol"}).vm);
  ASSERT_TRUE(startVM(client, Context(), kId));
  ASSERT_TRUE(startVM(client, Context(), kId, {"alice", "bob"}));

  std::vector<std::vector<std::string>> args;
  for (const auto &call : daemon.Calls()) {
    EXPECT_EQ(call.object, "/io/lumbrix/Quorvel/System");
    EXPECT_EQ(call.interface, "io.lumbrix.Quorvel.System");
    EXPECT_EQ(call.flags, 0);
    args.push_back(call.args);
  }
  // The first entry is the ping, which has no arguments. A call without users sends an empty
  // string in the user's place, so the number of arguments stays the same.
  const std::vector<std::vector<std::string>> want = {
      {}, {""}, {"alice"}, {"bob"}, {kId, ""}, {kId, "bob"}, {kId, ""}, {kId, "alice"}};
  EXPECT_EQ(args, want);
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "ListVMs", "ListVMs",
                                                        "GetVM", "GetVM", "StartVM", "StartVM"}));
}

TEST_F(ClientTest, GetDecodesTheConfiguration) {
  // The rule names the arguments it applies to: the id and then the user. The unknown key "x" in
  // the reply must do no harm.
  Start({{"GetVM",
          {{{"args", {kId, "alice"}},
            {"reply", json{{"owner", "alice"}, {"config", kToml}, {"x", 1}}.dump()}}}}});
  Client client = Connect();
  auto got = getVM(client, kId, {"alice"});
  ASSERT_TRUE(got.vm) << got.vm.error().Text();
  EXPECT_EQ(got.owner, "alice");
  EXPECT_EQ(got.vm->Name, "Work");
  EXPECT_EQ(got.vm->ID.String(), kId);
  EXPECT_EQ(got.vm->Spice.Addr, "spice.sock");
}

TEST_F(ClientTest, GetReturnsTheOwnerEvenWhenTheConfigurationFails) {
  // The reply is sound JSON, but "name = " is TOML without a value. Decoding therefore gets as far
  // as the owner before the configuration fails.
  Start({{"GetVM", {{{"reply", json{{"owner", "alice"}, {"config", "name = "}}.dump()}}}}});
  Client client = Connect();
  auto got = getVM(client, kId);
  EXPECT_FALSE(got.vm);
  EXPECT_EQ(got.owner, "alice");
}

TEST_F(ClientTest, GetReplyDecodingErrorsLeaveNoOwner) {
  struct Case {
    std::string reply;
    const char *error;
  } cases[] = {
      {json{{"owner", 3}, {"config", kToml}}.dump(),
       "json: cannot decode number into field \"owner\" of type string"},
      {json{{"owner", "alice"}, {"config", true}}.dump(),
       "json: cannot decode boolean into field \"config\" of type string"},
      {"[]", "json: cannot decode array into a VM"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    Start({{"GetVM", {{{"reply", c.reply}}}}});
    Client client = Connect();
    auto got = getVM(client, kId);
    ASSERT_FALSE(got.vm);
    EXPECT_EQ(got.vm.error().Text(), c.error);
    // The second case has a valid owner beside a config of the wrong type, and still no owner is
    // returned: the reply counts as a whole or not at all.
    EXPECT_EQ(got.owner, "");
  }
}

// Every method but the ping maps its error replies the same way.
TEST_F(ClientTest, ErrorRepliesOfTheMethods) {
  const auto error = [](const char *name, json extra) {
    extra["error"] = name;
    return extra;
  };
  const auto user = [](json body) { return json{{"user_error", body}}; };
  struct Case {
    const char *name;
    json rule;
    std::string want;
  } cases[] = {
      {"message", error("org.x.NotFound", {{"message", "no such VM"}}), "no such VM"},
      {"empty message", error("org.x.E", {{"message", ""}}), ""},
      {"no body", error("org.x.Denied", json::object()), "org.x.Denied"},
      {"first argument not a string", error("org.x.E", {{"error_body", "(1, 'text')"}}), "org.x.E"},
      {"two strings", error("org.x.E", {{"error_body", "('first', 'second')"}}), "first"},
      {"user error", user({{"format", "VM %s is %s"}, {"args", {"Work", "locked"}}}),
       "VM Work is locked"},
      {"user error without args", user({{"format", "100%% busy"}}), "100%% busy"},
      {"user error with an empty format", error("org.x.E", {{"message", userErrorText("", {"a"})}}),
       userErrorText("", {"a"})},
      {"user error prefix in other case",
       error("org.x.E", {{"message", "Quorvel-usererr:{\"format\":\"x\"}"}}),
       "Quorvel-usererr:{\"format\":\"x\"}"},
  };
  // The text is the first argument if that is a string, even an empty one; otherwise the error's
  // name stands in. A user error with arguments has them filled in, but without arguments its
  // format is left untouched, so "100%% busy" keeps both percent signs.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The same rule serves all three methods, so a difference in how they map errors would show.
    Start({{"ListVMs", {c.rule}}, {"GetVM", {c.rule}}, {"StartVM", {c.rule}}});
    Client client = Connect();
    auto vms = listVMs(client);
    ASSERT_FALSE(vms);
    EXPECT_EQ(vms.error().Text(), c.want);
    auto got = getVM(client, kId);
    ASSERT_FALSE(got.vm);
    EXPECT_EQ(got.vm.error().Text(), c.want);
    auto started = startVM(client, Context(), kId);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), c.want);
  }
}

TEST_F(ClientTest, ReplyShapeOfListAndGet) {
  struct Case {
    const char *body;
    const char *signature;
  } cases[] = {{"()", "()"}, {"('[]', '[]')", "(ss)"}, {"(1,)", "(i)"}, {"(['[]'],)", "(as)"}};
  // "(as)" shows that an array holding one string is not taken for the string itself.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    Start({{"ListVMs", {{{"reply_body", c.body}}}}, {"GetVM", {{{"reply_body", c.body}}}}});
    Client client = Connect();
    auto vms = listVMs(client);
    ASSERT_FALSE(vms);
    EXPECT_EQ(vms.error().Text(),
              std::string("unexpected reply to ListVMs: want one string, got ") + c.signature);
    auto got = getVM(client, kId);
    ASSERT_FALSE(got.vm);
    EXPECT_EQ(got.vm.error().Text(),
              std::string("unexpected reply to GetVM: want one string, got ") + c.signature);
  }
}

TEST_F(ClientTest, StartAcceptsAnyReply) {
  // The body of the reply is ignored: no value, a string and a mixed tuple all mean success.
  for (const char *body : {"()", "('ok',)", "(1, 'two', [3])"}) {
    SCOPED_TRACE(body);
    Start({{"StartVM", {{{"reply_body", body}}}}});
    Client client = Connect();
    auto started = startVM(client, Context(), kId, {"alice"});
    EXPECT_TRUE(started) << started.error().Text();
  }
}

TEST_F(ClientTest, StartEndsWithTheCallersContext) {
  // The daemon keeps every call without an answer.
  auto &daemon = Start({{"StartVM", {{{"hold", true}, {"reply", ""}}}}});
  Client client = Connect();
  auto late = startVM(client, Context::WithTimeout(Context(), 300ms), kId);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "context deadline exceeded");

  Context canceled;
  // The wait inside is for two held calls, because the one that timed out above is still among
  // them. Cancelling earlier could end the call before it was sent.
  auto stopped = Await<Status>([&](Callback<Status> done) {
    client.VirtualMachineStartContext(canceled, kId, {}, std::move(done));
    // Canceled once the daemon has the call.
    EXPECT_TRUE(testing::WaitUntil([&] { return daemon.Held().size() == 2; }, 30s));
    canceled.Cancel();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "context canceled");

  // An already ended context sends nothing.
  auto none = startVM(client, canceled, kId);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "context canceled");
  // Two starts for three attempts: the one under the context that had already ended never reached
  // the daemon.
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "StartVM", "StartVM"}));
}

TEST_F(ClientTest, ListEndsWhenTheDaemonLeavesMidCall) {
  Start({{"ListVMs", {{{"exit", true}}}}});
  Client client = Connect();
  auto vms = listVMs(client);
  ASSERT_FALSE(vms);
  EXPECT_EQ(vms.error().Text(), "Message recipient disconnected from message bus without replying");
}

// GDBus would end a call after 25 seconds by default; the list and the fetch
// have no time limit.
TEST_F(ClientTest, ListWaitsBeyondGDBusDefaultTimeout) {
  // The reply takes 27 seconds, just past that default, so the test runs on request only.
  if (std::getenv("QD_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set QD_SLOW_TESTS=1 to run";
  Start({{"ListVMs", {{{"delay_ms", 27000}, {"reply", "[]"}}}}});
  Client client = Connect();
  auto vms = listVMs(client);
  EXPECT_TRUE(vms) << vms.error().Text();
}

TEST(UserErrorTest, MapsOnlyUserErrorTexts) {
  using internal::MapUserError;
  EXPECT_EQ(MapUserError(Error(userErrorText("VM %s not found", {"Work"}))).Text(),
            "VM Work not found");
  // Texts that do not hold a complete user error pass through unchanged: no prefix, a prefix with
  // nothing after it, or a second JSON value behind the first.
  EXPECT_EQ(MapUserError(Error("plain")).Text(), "plain");
  EXPECT_EQ(MapUserError(Error("quorvel-usererr:")).Text(), "quorvel-usererr:");
  EXPECT_EQ(MapUserError(Error("quorvel-usererr:{\"format\":\"a\"} {}")).Text(),
            "quorvel-usererr:{\"format\":\"a\"} {}");
}

}  // namespace
}  // namespace qd::daemon
