// Finds and loads the viewer module (loader.h).
#include "cmd/quorvel-display/loader/loader.h"

#include <dlfcn.h>
#include <glib.h>

#include "cmd/quorvel-display/viewer/viewer.h"

namespace {

// The module lies at a fixed place relative to the program, in the build tree
// as in an installation, wherever either is.
char *module_path() {
  g_autofree char *program = g_file_read_link("/proc/self/exe", nullptr);
  if (program == nullptr) return nullptr;
  g_autofree char *dir = g_path_get_dirname(program);
  return g_canonicalize_filename(QD_VIEWER_MODULE, dir);
}

void *load_module(char **error) {
  // Never unloaded: GTK and GLib's type system cannot let go of their types.
  static void *module = nullptr;
  if (module != nullptr) return module;
  g_autofree char *path = module_path();
  if (path == nullptr) {
    *error = g_strdup("loading the viewer: cannot find the program's own path");
    return nullptr;
  }
  // Global, as if the program were linked with them: GTK looks up its own
  // types by name in the program's symbols (GtkBuilder), and modules that
  // GTK and GIO load later expect to find what they use there.
  module = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (module == nullptr) *error = g_strdup_printf("loading the viewer: %s", dlerror());
  return module;
}

}  // namespace

char *quorvel_viewer_load() {
  char *error = nullptr;
  load_module(&error);
  return error;
}

void *quorvel_viewer_symbol(const char *name, char **error) {
  void *module = load_module(error);
  if (module == nullptr) return nullptr;
  dlerror();
  void *entry = dlsym(module, name);
  if (entry == nullptr) *error = g_strdup_printf("loading the viewer: %s", dlerror());
  return entry;
}

extern "C" char *quorvel_spice_run(const char *uri, const char *title, int32_t width,
                                   int32_t height, int32_t scale, int32_t resize_guest,
                                   int32_t kiosk) {
  char *error = nullptr;
  auto *entry = quorvel_viewer_entry<decltype(quorvel_spice_run)>("quorvel_spice_run", &error);
  if (entry == nullptr) return error;
  return entry(uri, title, width, height, scale, resize_guest, kiosk);
}
