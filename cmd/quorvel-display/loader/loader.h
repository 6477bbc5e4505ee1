// The program's way into the viewer module, which brings GTK and the SPICE
// library with it: a run that never opens a viewer (a help request, a
// command-line error, a kiosk flow that fails or hands over to Looking Glass)
// never loads them; they are most of what a start of the program costs.
//
// The module exports every C entry of the viewer: each extern "C" function of
// the viewer whose name begins with "quorvel_" (module.map). The program
// reaches one by name, and so adding an entry takes its extern "C"
// declaration in the viewer's header and one line where the program calls it:
//
//   char *error = nullptr;
//   auto *show = quorvel_viewer_entry<decltype(quorvel_some_entry)>("quorvel_some_entry", &error);
//   if (show == nullptr) ... report `error`, then g_free(error) ...
//
// The program itself calls quorvel_spice_run (viewer.h) as if it were linked
// with the viewer: loader.cpp defines it as a call through its entry.
#pragma once

// Loads the module now, unless it is loaded already (it stays for the rest of
// the process): NULL, or why it cannot be loaded, a text that the caller
// releases with g_free().
char *quorvel_viewer_load();

// Loads the module on first use and returns the address of its entry `name`,
// or NULL with *error set to a text that the caller releases with g_free():
// the module or the entry is missing.
void *quorvel_viewer_symbol(const char *name, char **error);

// quorvel_viewer_symbol with the entry's type: `F` is the entry's function
// type, decltype of its declaration.
template <typename F>
F *quorvel_viewer_entry(const char *name, char **error) {
  return reinterpret_cast<F *>(quorvel_viewer_symbol(name, error));
}
