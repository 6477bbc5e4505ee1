#include "cmd/quorvel-display/run.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>

#include "cmd/quorvel-display/viewer/viewer.h"

namespace qd::launcher {
namespace {

// The viewer's contract asks for texts from the system allocator, released
// with free() once it has returned.
char *mallocCopy(std::string_view text) {
  auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Two's-complement truncation, as a conversion of the option value to a
// 32-bit integer gives.
int32_t low32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

Status run(std::string_view uri, std::string_view title, int64_t width, int64_t height, bool scale,
           bool resizeGuest, bool kiosk) {
  char *uriCopy = mallocCopy(uri);
  char *titleCopy = title.empty() ? nullptr : mallocCopy(title);
  if (uriCopy == nullptr || (!title.empty() && titleCopy == nullptr)) {
    std::free(titleCopy);
    std::free(uriCopy);
    return Fail("out of memory");
  }

  char *result = quorvel_spice_run(uriCopy, titleCopy, low32(width), low32(height), scale ? 1 : 0,
                                   resizeGuest ? 1 : 0, kiosk ? 1 : 0);

  // Released in the reverse order of allocation: result, title, URI.
  Status status;
  if (result != nullptr) {
    status = Fail(std::string(result));
    g_free(result);
  }
  std::free(titleCopy);
  std::free(uriCopy);
  return status;
}

}  // namespace qd::launcher
