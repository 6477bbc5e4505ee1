#include "internal/adapter/daemon/client.h"

#include <fcntl.h>

#include <chrono>
#include <utility>

#include "internal/adapter/daemon/decode_internal.h"
#include "internal/core/domain/user_error.h"

namespace qd::daemon {

namespace {

using namespace std::chrono_literals;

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

// One method call on `object`, waiting for the reply up to the deadline of
// `ctx` or until it ends (no limit without `ctx`). Gives the reply's body
// (empty for an empty body) or the error: the context's error when it ended
// the call, else the error reply's text or the local failure's message.
Result<GRef<GVariant>> call(GDBusConnection *conn, const Object &object, const char *method,
                            const GRef<GVariant> &arguments, const Context *ctx) {
  if (ctx != nullptr) {
    if (auto live = ctx->Err(); !live) return std::unexpected(live.error());
  }
  GRef<GDBusMessage> message = AdoptGRef(g_dbus_message_new_method_call(
      object.destination.c_str(), object.path.c_str(), kInterface, method));
  if (arguments) g_dbus_message_set_body(message.get(), arguments.get());
  GRef<GError> error;
  GRef<GDBusMessage> reply = AdoptGRef(g_dbus_connection_send_message_with_reply_sync(
      conn, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
      ctx != nullptr ? ctx->DBusTimeout() : G_MAXINT, nullptr,
      ctx != nullptr ? ctx->Cancellable() : nullptr, error.out()));
  if (!reply) {
    if (ctx != nullptr) {
      if (auto ended = ctx->ErrorFor(error.get())) return std::unexpected(*ended);
    }
    return Fail(error->message);
  }
  if (g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
    return std::unexpected(errorReplyText(reply.get()));
  }
  return GRef<GVariant>(g_dbus_message_get_body(reply.get()));
}

}  // namespace

Result<Client> NewClient(const Context &given) {
  const Context ctx = given.Deadline() ? given : Context::WithTimeout(given, kPingTimeout);

  auto address = systemBusAddress();
  if (!address) return std::unexpected(address.error());
  GRef<GError> error;
  GRef<GDBusConnection> conn = AdoptGRef(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, ctx.Cancellable(), error.out()));
  if (!conn) {
    if (auto ended = ctx.ErrorFor(error.get())) return std::unexpected(*ended);
    return Fail(error->message);
  }
  // The Looking Glass hand-off replaces the process without closing the
  // client: the connection must not leak into the new program. GLib opens its
  // sockets close-on-exec already; this states it for every transport.
  if (GIOStream *stream = g_dbus_connection_get_stream(conn.get());
      G_IS_SOCKET_CONNECTION(stream)) {
    const int fd = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)));
    if (const int flags = fcntl(fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC)) {
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  Client client(std::move(conn));

  auto pinged = call(client.conn_.get(), client.system_, "Ping", nullptr, &ctx);
  Status status;
  if (!pinged) {
    status = std::unexpected(pinged.error());
  } else if (auto text = internal::DecodeOneString("Ping", pinged->get()); !text) {
    status = std::unexpected(text.error());
  }
  if (!status) {
    // A ping error is the caller's to read as it is: no user-error mapping.
    (void)client.Close();
    return std::unexpected(status.error());
  }
  return client;
}

Client::Client(GRef<GDBusConnection> conn)
    : conn_(std::move(conn)),
      system_{kBusName, kSystemPath},
      media_{kBusName, kMediaPath},
      host_{kBusName, kHostPath} {}

Status Client::Close() {
  if (!conn_) return Fail(kClosed);
  GRef<GError> error;
  const gboolean closed = g_dbus_connection_close_sync(conn_.get(), nullptr, error.out());
  conn_.reset();
  if (!closed) return Fail(error->message);
  return {};
}

Result<std::string> Client::callString(const Object &object, const char *method,
                                       GRef<GVariant> arguments) {
  if (!conn_) return Fail(kClosed);
  auto reply = call(conn_.get(), object, method, arguments, nullptr);
  if (!reply) return std::unexpected(userError(reply.error()));
  auto text = internal::DecodeOneString(method, reply->get());
  if (!text) return std::unexpected(userError(text.error()));
  return text;
}

Error Client::userError(Error error) {
  if (auto decoded = domain::DecodeUserError(error.Text())) return decoded->ToError();
  return error;
}

Result<std::vector<api::VirtualMachine>> Client::VirtualMachineList(
    const std::vector<std::string> &users) {
  auto text = callString(system_, "ListVMs",
                         GRef<GVariant>(g_variant_new("(s)", firstUser(users).c_str())));
  if (!text) return std::unexpected(text.error());
  return internal::DecodeVMList(*text);
}

VirtualMachineGetResult Client::VirtualMachineGet(const std::string &id,
                                                  const std::vector<std::string> &users) {
  auto text =
      callString(system_, "GetVM",
                 GRef<GVariant>(g_variant_new("(ss)", id.c_str(), firstUser(users).c_str())));
  if (!text) return {std::unexpected(text.error()), ""};
  return internal::DecodeVMGet(*text);
}

Status Client::VirtualMachineStartContext(const Context &ctx, const std::string &id,
                                          const std::vector<std::string> &users) {
  if (!conn_) return Fail(kClosed);
  auto reply =
      call(conn_.get(), system_, "StartVM",
           GRef<GVariant>(g_variant_new("(ss)", id.c_str(), firstUser(users).c_str())), &ctx);
  if (!reply) return std::unexpected(userError(reply.error()));
  return {};
}

}  // namespace qd::daemon
