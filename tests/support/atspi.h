// The accessibility layer as a screen reader sees it: a reader of an
// application's accessible tree on an AT-SPI bus of the test's own
// (AccessibilityBus, servers.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/servers.h"

namespace qd::testing {

// One accessible object, with what a screen reader reads of it.
struct Accessible {
  std::string role;  // AT-SPI's role name: "label", "push button", ...
  std::string name;
  std::string text;             // its Text interface's content, if any
  std::optional<double> value;  // its Value interface's current value, if any
  bool showing = false;         // on screen
  bool visible = false;         // shown, though perhaps not on screen yet
  bool focused = false;
  std::vector<std::string> interfaces;  // the AT-SPI interfaces it implements
  // Where it is on the screen, in pixels, when it has a Component interface.
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<Accessible> children;

  // Every object in this subtree, depth first, this one first.
  std::vector<const Accessible *> All() const;
  // The first showing object of `role` whose name is `name`, or null.
  const Accessible *Find(const std::string &role, const std::string &name) const;
  // The names of the showing objects of `role`, in tree order.
  std::vector<std::string> Names(const std::string &role) const;
};

// The accessible tree of the registered application whose process is `pid`,
// or nothing when none is registered (yet).
std::optional<Accessible> ReadApplication(const AccessibilityBus &bus, int pid);

}  // namespace qd::testing
