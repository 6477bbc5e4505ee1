/*
 * Lays out copies of programs and files in a temporary directory with modes that let other
 * accounts use them. The constructor copies the program to bin and its module to the same relative
 * place; AddBeside and Share add further files later. All of them go through copyForEveryone,
 * which sets modes explicitly.
 */
#include "tests/support/program_copy.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace qd::testing {

namespace {

namespace fs = std::filesystem;

// Copies `from` to `to`, making the directories on the way, everything open
// to every account whatever the umask and the original's mode.
void copyForEveryone(const fs::path &from, const fs::path &to, const fs::path &root,
                     fs::perms mode) {
  fs::path dir = root;
  for (const fs::path &name : to.parent_path().lexically_relative(root)) {
    dir /= name;
    // Only a directory made here gets its mode set; one that was there already keeps its own.
    if (fs::create_directory(dir)) fs::permissions(dir, fs::perms(0755));
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, mode);
}

}  // namespace

ProgramCopy::ProgramCopy(const std::string &program, const std::string &module,
                         const std::string &in_its_place) {
  const fs::path root = dir_.Path();
  const fs::path copy = root / "bin" / fs::path(program).filename();
  // For /b/src/p and /b/lib/m.so this is ../lib/m.so, so the module's copy goes to lib/m.so under
  // the root. A module at ../../lib/m.so would end up above the root, which the test below
  // refuses.
  const fs::path relative = fs::path(module).lexically_relative(fs::path(program).parent_path());
  const fs::path module_copy = (copy.parent_path() / relative).lexically_normal();
  if (relative.empty() || module_copy.string().rfind(root.string() + "/", 0) != 0) {
    throw std::runtime_error("the viewer module " + module + " lies too far from " + program);
  }
  copyForEveryone(program, copy, root, fs::perms(0755));
  // The replacement is stored under the module's own file name, so the program finds it where it
  // looks for the module.
  copyForEveryone(in_its_place.empty() ? module : in_its_place, module_copy, root, fs::perms(0755));
  program_ = copy;
}

std::string ProgramCopy::AddBeside(const std::string &program) {
  const fs::path copy = fs::path(program_).parent_path() / fs::path(program).filename();
  copyForEveryone(program, copy, dir_.Path(), fs::perms(0755));
  return copy;
}

std::string ProgramCopy::Share(const std::string &file) {
  const fs::path copy = fs::path(dir_.Path()) / "share" / fs::path(file).filename();
  copyForEveryone(file, copy, dir_.Path(), fs::perms(0644));
  return copy;
}

}  // namespace qd::testing
