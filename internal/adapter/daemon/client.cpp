#include "internal/adapter/daemon/client.h"

#include <fcntl.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "internal/core/domain/user_error.h"
#include "internal/vmconfig/from_toml.h"

namespace qd::daemon {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char *kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";
constexpr auto kPingTimeout = 5s;

std::string systemBusAddress() {
  const char *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address != nullptr && *address != '\0' ? address : kDefaultSystemBus;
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
    g_autoptr(GVariant) first = g_variant_get_child_value(body, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) {
      return Error(g_variant_get_string(first, nullptr));
    }
  }
  const char *name = g_dbus_message_get_error_name(reply);
  return Error(name != nullptr ? name : "");
}

// One method call on `object`, waiting for the reply up to `timeout_ms`
// (G_MAXINT: no limit) or until `ctx` ends. Gives the reply's body (possibly
// null for an empty body) or the error: the context's error when it ended the
// call, else the error reply's text or the local failure's message.
Result<GVariant *> call(GDBusConnection *conn, const Object &object, const char *method,
                        GVariant *arguments, const Context *ctx) {
  g_autoptr(GVariant) args = arguments != nullptr ? g_variant_ref_sink(arguments) : nullptr;
  if (ctx != nullptr) {
    if (auto live = ctx->Err(); !live) return std::unexpected(live.error());
  }
  g_autoptr(GDBusMessage) message = g_dbus_message_new_method_call(
      object.destination.c_str(), object.path.c_str(), kInterface, method);
  if (args != nullptr) g_dbus_message_set_body(message, args);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusMessage) reply = g_dbus_connection_send_message_with_reply_sync(
      conn, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, ctx != nullptr ? ctx->DBusTimeout() : G_MAXINT,
      nullptr, ctx != nullptr ? ctx->Cancellable() : nullptr, &error);
  if (reply == nullptr) {
    if (ctx != nullptr) {
      if (auto ended = ctx->ErrorFor(error)) return std::unexpected(*ended);
    }
    return Fail(error->message);
  }
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
    return std::unexpected(errorReplyText(reply));
  }
  GVariant *body = g_dbus_message_get_body(reply);
  return body != nullptr ? g_variant_ref(body) : nullptr;
}

// Checks that a reply holds exactly one value, a string, and gives it.
Result<std::string> oneString(const char *method, GVariant *body) {
  if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
    g_autoptr(GVariant) value = g_variant_get_child_value(body, 0);
    return std::string(g_variant_get_string(value, nullptr));
  }
  const char *signature = body != nullptr ? g_variant_get_type_string(body) : "()";
  return Fail(std::string("unexpected reply to ") + method + ": want one string, got " + signature);
}

const char *jsonTypeName(const json &value) {
  // nlohmann's own names ("number", "string", "object", ...) read well here.
  return value.type_name();
}

Error jsonParseError(const json::exception &e) {
  // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest says
  // where and why.
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return Error("json: " + std::string(text));
}

Result<json> parseJson(const std::string &text) {
  try {
    return json::parse(text);
  } catch (const json::exception &e) {
    return std::unexpected(jsonParseError(e));
  }
}

// Copies the string at `key` into `out`. A missing key or a null leaves `out`
// empty; any other type than a string is an error.
Status decodeString(const json &object, const char *key, std::string &out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(std::string("json: cannot decode ") + jsonTypeName(*it) + " into field \"" + key +
                "\" of type string");
  }
  out = it->get<std::string>();
  return {};
}

Result<std::vector<api::VirtualMachine>> decodeList(const std::string &text) {
  auto parsed = parseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<api::VirtualMachine> list;
  if (parsed->is_null()) return list;
  if (!parsed->is_array()) {
    return Fail(std::string("json: cannot decode ") + jsonTypeName(*parsed) + " into a VM list");
  }
  for (const json &item : *parsed) {
    api::VirtualMachine &vm = list.emplace_back();
    if (item.is_null()) continue;
    if (!item.is_object()) {
      return Fail(std::string("json: cannot decode ") + jsonTypeName(item) +
                  " into a VM list entry");
    }
    std::string id, name, owner, config, status;
    for (auto [key, field] : {std::pair{"id", &id},
                              {"name", &name},
                              {"owner", &owner},
                              {"config", &config},
                              {"status", &status}}) {
      if (auto ok = decodeString(item, key, *field); !ok) return std::unexpected(ok.error());
    }
    vm.set_id(std::move(id));
    vm.set_name(std::move(name));
    vm.set_owner(std::move(owner));
    vm.set_config(std::move(config));
    vm.set_status(std::move(status));
  }
  return list;
}

}  // namespace

Result<Client> NewClient(const Context &given) {
  const Context ctx = given.Deadline() ? given : Context::WithTimeout(given, kPingTimeout);

  g_autoptr(GError) error = nullptr;
  GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
      systemBusAddress().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, ctx.Cancellable(), &error);
  if (conn == nullptr) {
    if (auto ended = ctx.ErrorFor(error)) return std::unexpected(*ended);
    return Fail(error->message);
  }
  // The Looking Glass hand-off replaces the process without closing the
  // client: the connection must not leak into the new program. GLib opens its
  // sockets close-on-exec already; this states it for every transport.
  if (GIOStream *stream = g_dbus_connection_get_stream(conn); G_IS_SOCKET_CONNECTION(stream)) {
    const int fd = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)));
    if (const int flags = fcntl(fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC)) {
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  Client client(conn);

  auto pinged = call(conn, client.system_, "Ping", nullptr, &ctx);
  Status status;
  if (!pinged) {
    status = std::unexpected(pinged.error());
  } else {
    g_autoptr(GVariant) body = *pinged;
    if (auto text = oneString("Ping", body); !text) status = std::unexpected(text.error());
  }
  if (!status) {
    // A ping error is the caller's to read as it is: no user-error mapping.
    (void)client.Close();
    return std::unexpected(status.error());
  }
  return client;
}

Client::Client(GDBusConnection *conn)
    : conn_(conn),
      system_{kBusName, kSystemPath},
      media_{kBusName, kMediaPath},
      host_{kBusName, kHostPath} {}

Client::Client(Client &&other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      system_(std::move(other.system_)),
      media_(std::move(other.media_)),
      host_(std::move(other.host_)) {}

Client &Client::operator=(Client &&other) noexcept {
  if (this != &other) {
    g_clear_object(&conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    system_ = std::move(other.system_);
    media_ = std::move(other.media_);
    host_ = std::move(other.host_);
  }
  return *this;
}

Client::~Client() {
  g_clear_object(&conn_);
}

Status Client::Close() {
  if (conn_ == nullptr) return Fail("The connection is closed");
  g_autoptr(GError) error = nullptr;
  const gboolean closed = g_dbus_connection_close_sync(conn_, nullptr, &error);
  g_clear_object(&conn_);
  if (!closed) return Fail(error->message);
  return {};
}

Result<std::string> Client::callString(const Object &object, const char *method,
                                       GVariant *arguments) {
  if (conn_ == nullptr) {
    if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
    return Fail("The connection is closed");
  }
  auto reply = call(conn_, object, method, arguments, nullptr);
  if (!reply) return std::unexpected(userError(reply.error()));
  g_autoptr(GVariant) body = *reply;
  auto text = oneString(method, body);
  if (!text) return std::unexpected(userError(text.error()));
  return text;
}

Error Client::userError(Error error) {
  if (auto decoded = domain::DecodeUserError(error.Text())) return decoded->ToError();
  return error;
}

Result<std::vector<api::VirtualMachine>> Client::VirtualMachineList(
    const std::vector<std::string> &users) {
  auto text = callString(system_, "ListVMs", g_variant_new("(s)", firstUser(users).c_str()));
  if (!text) return std::unexpected(text.error());
  return decodeList(*text);
}

VirtualMachineGetResult Client::VirtualMachineGet(const std::string &id,
                                                  const std::vector<std::string> &users) {
  auto text =
      callString(system_, "GetVM", g_variant_new("(ss)", id.c_str(), firstUser(users).c_str()));
  if (!text) return {std::unexpected(text.error()), ""};
  auto parsed = parseJson(*text);
  if (!parsed) return {std::unexpected(parsed.error()), ""};
  std::string owner, config;
  if (!parsed->is_null()) {
    if (!parsed->is_object()) {
      return {Fail(std::string("json: cannot decode ") + jsonTypeName(*parsed) + " into a VM"), ""};
    }
    if (auto ok = decodeString(*parsed, "owner", owner); !ok) {
      return {std::unexpected(ok.error()), ""};
    }
    if (auto ok = decodeString(*parsed, "config", config); !ok) {
      return {std::unexpected(ok.error()), ""};
    }
  }
  return {vmconfig::FromTOML(config), std::move(owner)};
}

StartResult Client::VirtualMachineStartContext(const Context &ctx, const std::string &id,
                                               const std::vector<std::string> &users) {
  if (conn_ == nullptr) return {"The connection is closed", Fail("The connection is closed")};
  auto reply = call(conn_, system_, "StartVM",
                    g_variant_new("(ss)", id.c_str(), firstUser(users).c_str()), &ctx);
  if (reply) {
    if (*reply != nullptr) g_variant_unref(*reply);
    return {"", {}};
  }
  Error mapped = userError(reply.error());
  std::string text = mapped.Text();
  return {std::move(text), std::unexpected(std::move(mapped))};
}

}  // namespace qd::daemon
