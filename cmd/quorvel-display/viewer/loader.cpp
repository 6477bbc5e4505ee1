// The viewer's entry as the program links it: loads the viewer module, which
// brings GTK and the SPICE library with it, and hands over to the module's
// entry. A run that never opens a viewer (a help request, a command-line
// error, a kiosk flow that fails or hands over to Looking Glass) thus never
// loads them; they are most of what a start of the program costs.
#include <dlfcn.h>
#include <glib.h>

#include "cmd/quorvel-display/viewer/viewer.h"

namespace {

using Entry = char *(const char *, const char *, int32_t, int32_t, int32_t, int32_t, int32_t);

// The module lies at a fixed place relative to the program, in the build tree
// as in an installation, wherever either is.
char *module_path() {
  g_autofree char *program = g_file_read_link("/proc/self/exe", nullptr);
  if (program == nullptr) return nullptr;
  g_autofree char *dir = g_path_get_dirname(program);
  return g_build_filename(dir, QD_VIEWER_MODULE, nullptr);
}

Entry *load_entry(char **error) {
  g_autofree char *path = module_path();
  if (path == nullptr) {
    *error = g_strdup("loading the viewer: cannot find the program's own path");
    return nullptr;
  }
  // Never unloaded: GTK and GLib's type system cannot let go of their types.
  // Global, as if the program were linked with them: GTK looks up its own
  // types by name in the program's symbols (GtkBuilder), and modules that
  // GTK and GIO load later expect to find what they use there.
  void *module = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  void *entry = module != nullptr ? dlsym(module, "quorvel_spice_run") : nullptr;
  if (entry == nullptr) {
    *error = g_strdup_printf("loading the viewer: %s", dlerror());
    return nullptr;
  }
  return reinterpret_cast<Entry *>(entry);
}

}  // namespace

extern "C" char *quorvel_spice_run(const char *uri, const char *title, int32_t width,
                                   int32_t height, int32_t scale, int32_t resize_guest,
                                   int32_t kiosk) {
  char *error = nullptr;
  Entry *entry = load_entry(&error);
  if (entry == nullptr) return error;
  return entry(uri, title, width, height, scale, resize_guest, kiosk);
}
