#include "cmd/quorvel-display/bridge/run.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cmd/quorvel-display/viewer/viewer.h"

namespace qd::bridge {
namespace {

// The viewer's contract asks for texts from the system allocator, released
// with free() once it has returned.
struct FreeText {
  void operator()(char *text) const { std::free(text); }
};
using MallocText = std::unique_ptr<char, FreeText>;

MallocText mallocCopy(std::string_view text) {
  MallocText copy(static_cast<char *>(std::malloc(text.size() + 1)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy.get(), text.data(), text.size());
  copy.get()[text.size()] = '\0';
  return copy;
}

}  // namespace

int32_t low32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

Status run(std::string_view uri, std::string_view title, const WindowOptions &window, bool kiosk) {
  // Declared in the order of allocation, so released in the reverse order:
  // result, title, URI.
  const MallocText uriCopy = mallocCopy(uri);
  const MallocText titleCopy = title.empty() ? nullptr : mallocCopy(title);
  if (uriCopy == nullptr || (!title.empty() && titleCopy == nullptr)) return Fail("out of memory");

  g_autofree char *result =
      quorvel_spice_run(uriCopy.get(), titleCopy.get(), low32(window.width), low32(window.height),
                        window.scale ? 1 : 0, window.resizeGuest ? 1 : 0, kiosk ? 1 : 0);
  if (result != nullptr) return Fail(result);
  return {};
}

}  // namespace qd::bridge
