// The built program as another account runs it. A test that runs the program
// as another account cannot use the build tree, which may lie in a checkout
// that only its owner can enter (a clone in a directory made by mktemp -d, or
// under root's home).
#pragma once

#include <string>

#include "tests/support/tempdir.h"

namespace qd::testing {

// A copy of the program and of its viewer module, the module at the place
// relative to the program where the program looks for it (as `cmake
// --install` lays them out), in a directory that every account can enter.
class ProgramCopy {
 public:
  // `in_its_place`, when given, is what the copy has at the module's place
  // instead of the module itself.
  ProgramCopy(const std::string &program, const std::string &module,
              const std::string &in_its_place = {});

  const std::string &Program() const { return program_; }
  // Copies another program beside the program (as quorvel-display-session
  // is installed beside quorvel-display) and returns the copy's path.
  std::string AddBeside(const std::string &program);
  // Copies `file` (such as the sanitizers' suppressions) into the directory,
  // readable by every account, and returns the copy's path.
  std::string Share(const std::string &file);

 private:
  TempDir dir_{TempDir::Reach::kEveryone};
  std::string program_;
};

}  // namespace qd::testing
