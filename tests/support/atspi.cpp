/*
 * Takes a snapshot of one application's accessible tree over D-Bus and searches it.
 * ReadApplication connects to the accessibility bus, asks the registry for its applications, picks
 * the one whose bus name belongs to the wanted process, and has read() copy it object by object,
 * recursing into the children. The calls block, and one that fails yields null, which leaves the
 * field concerned at its default. The result holds plain values, so the searches in Accessible
 * need no bus.
 */
#include "tests/support/atspi.h"

#include <gio/gio.h>

namespace qd::testing {

namespace {

constexpr const char *kAccessible = "org.a11y.atspi.Accessible";
// AtspiStateType bits.
constexpr int kStateFocused = 12;
constexpr int kStateShowing = 25;
constexpr int kStateVisible = 30;

// Opens a private connection, so closing it disturbs no other user of the bus. The message bus
// flag makes GIO introduce itself to the daemon, which is needed before other calls are accepted.
// The caller owns the result, null on failure.
GDBusConnection *connect(const std::string &address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Waits up to 5000 ms for the reply, a tuple that the caller must release. Errors are dropped and
// show only as null. A floating `args` is consumed by the call, so callers pass g_variant_new()
// results straight in.
GVariant *callOn(GDBusConnection *conn, const std::string &bus, const std::string &path,
                 const char *interface, const char *method, GVariant *args) {
  return g_dbus_connection_call_sync(conn, bus.c_str(), path.c_str(), interface, method, args,
                                     nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// A property's value, unboxed; null when it cannot be read.
GVariant *property(GDBusConnection *conn, const std::string &bus, const std::string &path,
                   const char *interface, const char *name) {
  g_autoptr(GVariant) reply = callOn(conn, bus, path, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", interface, name));
  if (reply == nullptr) return nullptr;
  GVariant *boxed = nullptr;
  // "v" hands out a reference of its own, which stays valid after `reply` is released; the caller
  // must release it.
  g_variant_get(reply, "(v)", &boxed);
  return boxed;
}

std::string stringOf(GVariant *reply) {
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) return "";
  const char *text = nullptr;
  // "&s" borrows the text from the reply; the return copies it into a string while the caller
  // still holds the reply.
  g_variant_get(reply, "(&s)", &text);
  return text;
}

Accessible read(GDBusConnection *conn, const std::string &bus, const std::string &path, int depth) {
  Accessible node;
  g_autoptr(GVariant) role = callOn(conn, bus, path, kAccessible, "GetRoleName", nullptr);
  node.role = stringOf(role);
  if (g_autoptr(GVariant) name = property(conn, bus, path, kAccessible, "Name")) {
    node.name = g_variant_get_string(name, nullptr);
  }
  if (g_autoptr(GVariant) state = callOn(conn, bus, path, kAccessible, "GetState", nullptr)) {
    g_autoptr(GVariantIter) words = nullptr;
    g_variant_get(state, "(au)", &words);
    guint32 word = 0;
    for (int i = 0; g_variant_iter_next(words, "u", &word); ++i) {
      // The states arrive as an array of 32-bit words, bit n in word n / 32. For kStateShowing, 25
      // / 32 = 0 and 25 % 32 = 25, so it is bit 25 of the first word. The "or" below keeps that
      // finding when later words are read.
      const auto has = [&](int bit) { return bit / 32 == i && (word & (1u << (bit % 32))) != 0; };
      node.showing = node.showing || has(kStateShowing);
      node.focused = node.focused || has(kStateFocused);
      node.visible = node.visible || has(kStateVisible);
    }
  }
  std::vector<std::string> &interfaces = node.interfaces;
  if (g_autoptr(GVariant) list = callOn(conn, bus, path, kAccessible, "GetInterfaces", nullptr)) {
    g_autoptr(GVariantIter) names = nullptr;
    g_variant_get(list, "(as)", &names);
    const char *name = nullptr;
    while (g_variant_iter_loop(names, "&s", &name)) interfaces.push_back(name);
  }
  // Content that belongs to an interface is asked for only when the object lists that interface.
  for (const auto &interface : interfaces) {
    if (interface == "org.a11y.atspi.Text") {
      // An end offset of -1 asks for the text up to its end.
      g_autoptr(GVariant) text =
          callOn(conn, bus, path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1));
      node.text = stringOf(text);
    } else if (interface == "org.a11y.atspi.Component") {
      // Coordinates relative to the screen.
      g_autoptr(GVariant) extents = callOn(conn, bus, path, "org.a11y.atspi.Component",
                                           "GetExtents", g_variant_new("(u)", 0u));
      if (extents != nullptr) {
        // The four numbers form a tuple inside the reply's own tuple, hence the double
        // parentheses.
        g_variant_get(extents, "((iiii))", &node.x, &node.y, &node.width, &node.height);
      }
    } else if (interface == "org.a11y.atspi.Value") {
      g_autoptr(GError) error = nullptr;
      g_autoptr(GVariant) value = property(conn, bus, path, "org.a11y.atspi.Value", "CurrentValue");
      // On failure the value stays unset, which differs from a value of 0.
      if (value != nullptr) node.value = g_variant_get_double(value);
    }
  }
  // A window's tree is shallow; the limit only guards against a cycle.
  if (depth > 40) return node;
  g_autoptr(GVariant) children = callOn(conn, bus, path, kAccessible, "GetChildren", nullptr);
  if (children == nullptr) return node;
  g_autoptr(GVariantIter) refs = nullptr;
  g_variant_get(children, "(a(so))", &refs);
  const char *child_bus = nullptr;
  const char *child_path = nullptr;
  while (g_variant_iter_loop(refs, "(&s&o)", &child_bus, &child_path)) {
    // Each reference carries its own bus name, so a child that lives on another connection is read
    // there. The borrowed strings stay valid throughout the recursion because `children` is held
    // until the return.
    node.children.push_back(read(conn, child_bus, child_path, depth + 1));
  }
  return node;
}

}  // namespace

// The pointers lead into this tree, so they last only while it is neither changed nor destroyed.
// An object with children B and D, where B holds C, gives itself, B, C, D.
std::vector<const Accessible *> Accessible::All() const {
  std::vector<const Accessible *> all = {this};
  for (const Accessible &child : children) {
    const auto below = child.All();
    all.insert(all.end(), below.begin(), below.end());
  }
  return all;
}

// Hidden objects are passed over, but their descendants are still considered.
const Accessible *Accessible::Find(const std::string &role, const std::string &name) const {
  for (const Accessible *node : All()) {
    if (node->showing && node->role == role && node->name == name) return node;
  }
  return nullptr;
}

std::vector<std::string> Accessible::Names(const std::string &role) const {
  std::vector<std::string> names;
  for (const Accessible *node : All()) {
    if (node->showing && node->role == role) names.push_back(node->name);
  }
  return names;
}

std::optional<Accessible> ReadApplication(const AccessibilityBus &bus, int pid) {
  const std::string address = bus.Address();
  if (address.empty()) return std::nullopt;
  g_autoptr(GDBusConnection) conn = connect(address);
  if (conn == nullptr) return std::nullopt;
  std::optional<Accessible> app;
  g_autoptr(GVariant) apps =
      callOn(conn, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", kAccessible,
             "GetChildren", nullptr);
  if (apps != nullptr) {
    g_autoptr(GVariantIter) refs = nullptr;
    g_variant_get(apps, "(a(so))", &refs);
    const char *app_bus = nullptr;
    const char *app_path = nullptr;
    // `!app` is tested first, so the search ends at the first match.
    while (!app && g_variant_iter_loop(refs, "(&s&o)", &app_bus, &app_path)) {
      g_autoptr(GVariant) owner =
          callOn(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", app_bus));
      guint32 owner_pid = 0;
      // If the owner cannot be found, perhaps because it has just quit, the id stays 0 and matches
      // no real process.
      if (owner != nullptr) g_variant_get(owner, "(u)", &owner_pid);
      if (static_cast<int>(owner_pid) == pid) app = read(conn, app_bus, app_path, 0);
    }
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  return app;
}

}  // namespace qd::testing
