// A stand-in for the display viewer's entry, linked into the launcher tests in
// place of the real viewer: it records each call and returns a chosen result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qd::testing {

struct ViewerCall {
  std::string uri;
  std::optional<std::string> title;  // nullopt: the viewer got NULL
  int32_t width;
  int32_t height;
  int32_t scale;
  int32_t resizeGuest;
  int32_t kiosk;
  const char *uriPointer = nullptr;
  const char *titlePointer = nullptr;

  bool operator==(const ViewerCall &o) const {
    return uri == o.uri && title == o.title && width == o.width && height == o.height &&
           scale == o.scale && resizeGuest == o.resizeGuest && kiosk == o.kiosk;
  }
};

struct FakeViewer {
  std::vector<ViewerCall> calls;
  // The text the next calls return (copied with the GLib allocator), or
  // nullopt for a run without error. It may hold zero bytes.
  std::optional<std::string> result;
};

// The stand-in's state; reset it at the start of each test.
FakeViewer &fakeViewer();

}  // namespace qd::testing
