#include "internal/adapter/daemon/client.h"

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <utility>

#include "internal/adapter/daemon/decode_internal.h"

namespace qd::daemon {

namespace {

using namespace std::chrono_literals;

constexpr const char *kBusName = "io.lumbrix.Quorvel.System";
constexpr const char *kInterface = "io.lumbrix.Quorvel.System";
constexpr const char *kSystemPath = "/io/lumbrix/Quorvel/System";
constexpr const char *kStandardSystemBus = "unix:path=/var/run/dbus/system_bus_socket";
constexpr const char *kClosed = "the connection is closed";
constexpr auto kPingTimeout = 5s;

// GLib's address of the system bus: DBUS_SYSTEM_BUS_ADDRESS, else the
// standard socket. GLib takes an empty variable as the address itself; the
// product's other programs read it as unset, and so does the launcher.
Result<std::string> systemBusAddress() {
  GRef<GError> error;
  g_autofree char *address =
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out());
  if (address == nullptr) return Fail(error->message);
  return std::string(*address != '\0' ? address : kStandardSystemBus);
}

const std::string &firstUser(const std::vector<std::string> &users) {
  static const std::string empty;
  return users.empty() ? empty : users.front();
}

// The text of an error reply: its first argument when that is a string, else
// the error's name. Read from the message itself, so that GDBus's
// "GDBus.Error:<name>: " decoration never reaches the user.
Error errorReplyText(GDBusMessage *reply) {
  GVariant *body = g_dbus_message_get_body(reply);
  if (body != nullptr && g_variant_n_children(body) > 0) {
    GRef<GVariant> first = AdoptGRef(g_variant_get_child_value(body, 0));
    if (g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING)) {
      return Error(g_variant_get_string(first.get(), nullptr));
    }
  }
  const char *name = g_dbus_message_get_error_name(reply);
  return Error(name != nullptr ? name : "");
}

// One method call on the daemon's main object, waiting for the reply up to
// the deadline of `ctx` or until it ends (no limit when it has no deadline).
// Gives the reply's body (empty for an empty body) or the error: "the
// connection is closed" without a connection, the context's error when it
// ended the call, else the error reply's text or the local failure's message.
// The call holds `conn` until it has ended.
void call(GRef<GDBusConnection> conn, const char *method, const GRef<GVariant> &arguments,
          const Context &ctx, Callback<Result<GRef<GVariant>>> done) {
  if (!conn) {
    Defer([done = std::move(done)] { done(Fail(kClosed)); });
    return;
  }
  if (auto live = ctx.Err(); !live) {
    Defer([done = std::move(done), error = live.error()] { done(std::unexpected(error)); });
    return;
  }
  GRef<GDBusMessage> message =
      AdoptGRef(g_dbus_message_new_method_call(kBusName, kSystemPath, kInterface, method));
  if (arguments) g_dbus_message_set_body(message.get(), arguments.get());

  struct Pending {
    GRef<GDBusConnection> conn;
    Context ctx;
    Callback<Result<GRef<GVariant>>> done;
  };
  GDBusConnection *borrowed = conn.get();
  g_dbus_connection_send_message_with_reply(
      borrowed, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, ctx.DBusTimeout(), nullptr,
      ctx.Cancellable(),
      [](GObject *source, GAsyncResult *result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
        GRef<GError> error;
        GRef<GDBusMessage> reply = AdoptGRef(g_dbus_connection_send_message_with_reply_finish(
            G_DBUS_CONNECTION(source), result, error.out()));
        if (!reply) {
          if (auto ended = pending->ctx.ErrorFor(error.get())) {
            pending->done(std::unexpected(*ended));
          } else {
            pending->done(Fail(error->message));
          }
          return;
        }
        if (g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
          pending->done(std::unexpected(errorReplyText(reply.get())));
          return;
        }
        pending->done(GRef<GVariant>(g_dbus_message_get_body(reply.get())));
      },
      new Pending{std::move(conn), ctx, std::move(done)});
}

// Sets close-on-exec on the connection's socket. The Looking Glass hand-off
// replaces the process without closing the client: the connection must not
// leak into the new program. GLib opens its sockets close-on-exec already;
// this states it for every transport.
void closeOnExec(GDBusConnection *conn) {
  if (GIOStream *stream = g_dbus_connection_get_stream(conn); G_IS_SOCKET_CONNECTION(stream)) {
    const int fd = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)));
    if (const int flags = fcntl(fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC)) {
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

// Opens a private connection to the system bus under `ctx`, which bounds it
// as it bounds a call: GDBus gives the connect no time-out of its own, and
// does not heed cancellation while it waits for the bus's Hello.
void openConnection(const Context &ctx, Callback<Result<GRef<GDBusConnection>>> done) {
  auto address = systemBusAddress();
  if (!address) {
    Defer([done = std::move(done), error = address.error()] { done(std::unexpected(error)); });
    return;
  }
  using Out = Result<GRef<GDBusConnection>>;
  struct Pending {
    Context ctx;
    Callback<Out> done;
  };
  Bound<GRef<GDBusConnection>>(
      ctx,
      [ctx, address = std::move(*address)](GCancellable *cancellable, Callback<Out> connected) {
        g_dbus_connection_new_for_address(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable,
            [](GObject *, GAsyncResult *result, gpointer data) {
              std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
              GRef<GError> error;
              GRef<GDBusConnection> conn =
                  AdoptGRef(g_dbus_connection_new_for_address_finish(result, error.out()));
              if (conn) return pending->done(std::move(conn));
              if (auto ended = pending->ctx.ErrorFor(error.get())) {
                return pending->done(std::unexpected(*ended));
              }
              pending->done(Fail(error->message));
            },
            new Pending{ctx, std::move(connected)});
      },
      std::move(done));
}

// A method whose reply must be exactly one string: the shared step of the
// list and the fetch. Errors pass through MapUserError.
void callString(GRef<GDBusConnection> conn, const Context &ctx, const char *method,
                const GRef<GVariant> &arguments, Callback<Result<std::string>> done) {
  call(std::move(conn), method, arguments, ctx,
       [method = std::string(method), done = std::move(done)](Result<GRef<GVariant>> reply) {
         if (!reply) return done(std::unexpected(internal::MapUserError(reply.error())));
         auto text = internal::DecodeOneString(method, reply->get());
         if (!text) return done(std::unexpected(internal::MapUserError(text.error())));
         done(std::move(text));
       });
}

}  // namespace

void NewClient(const Context &given, Callback<Result<Client>> done) {
  const Context ctx = given.Deadline() ? given : Context::WithTimeout(given, kPingTimeout);
  openConnection(ctx, [ctx, done = std::move(done)](Result<GRef<GDBusConnection>> conn) {
    if (!conn) return done(std::unexpected(conn.error()));
    closeOnExec(conn->get());
    Client client(*conn);
    call(std::move(*conn), "Ping", nullptr, ctx,
         [client, done](Result<GRef<GVariant>> pinged) mutable {
           Status status;
           if (!pinged) {
             status = std::unexpected(pinged.error());
           } else if (auto text = internal::DecodeOneString("Ping", pinged->get()); !text) {
             status = std::unexpected(text.error());
           }
           if (!status) {
             // A ping error is the caller's to read as it is: no user-error
             // mapping.
             (void)client.Close();
             return done(std::unexpected(status.error()));
           }
           done(std::move(client));
         });
  });
}

Client::Client(GRef<GDBusConnection> conn)
    : shared_(std::make_shared<Shared>(Shared{std::move(conn)})) {}

GRef<GDBusConnection> Client::connection() const {
  // A moved-from client has no shared part: it reads as closed.
  return shared_ ? shared_->conn : nullptr;
}

Status Client::Close() {
  GRef<GDBusConnection> conn = shared_ ? std::exchange(shared_->conn, nullptr) : nullptr;
  if (!conn) return Fail(kClosed);
  GRef<GError> error;
  if (!g_dbus_connection_close_sync(conn.get(), nullptr, error.out())) return Fail(error->message);
  return {};
}

void Client::VirtualMachineList(const Context &ctx, const std::vector<std::string> &users,
                                Callback<Result<std::vector<api::VirtualMachine>>> done) const {
  callString(connection(), ctx, "ListVMs",
             GRef<GVariant>(g_variant_new("(s)", firstUser(users).c_str())),
             [done = std::move(done)](Result<std::string> text) {
               if (!text) return done(std::unexpected(text.error()));
               done(internal::DecodeVMList(*text));
             });
}

void Client::VirtualMachineGet(const Context &ctx, const std::string &id,
                               const std::vector<std::string> &users,
                               Callback<VirtualMachineGetResult> done) const {
  callString(connection(), ctx, "GetVM",
             GRef<GVariant>(g_variant_new("(ss)", id.c_str(), firstUser(users).c_str())),
             [done = std::move(done)](Result<std::string> text) {
               if (!text) return done(VirtualMachineGetResult{std::unexpected(text.error()), ""});
               done(internal::DecodeVMGet(*text));
             });
}

void Client::VirtualMachineStartContext(const Context &ctx, const std::string &id,
                                        const std::vector<std::string> &users,
                                        Callback<Status> done) const {
  call(connection(), "StartVM",
       GRef<GVariant>(g_variant_new("(ss)", id.c_str(), firstUser(users).c_str())), ctx,
       [done = std::move(done)](Result<GRef<GVariant>> reply) {
         if (!reply) return done(std::unexpected(internal::MapUserError(reply.error())));
         done({});
       });
}

}  // namespace qd::daemon
