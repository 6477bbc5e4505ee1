// The hand-off of a GPU-passthrough machine to looking-glass-client, which
// replaces this process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/core/domain/virtual_machine.h"

namespace qd::kiosk {

// Checks the machine's shared-memory file, finds looking-glass-client on PATH
// and replaces the process with it, on the machine's shared memory and the
// live SPICE socket `socketPath` (a path of any length). Returns only when
// that fails.
Status execLookingGlass(const domain::VirtualMachine &vm, const std::string &socketPath);

// "/dev/shm/lg-" and the machine's identifier.
std::string lookingGlassShmPath(const domain::VirtualMachine &vm);

// The client's argument vector, its path first.
std::vector<std::string> lookingGlassArgs(const std::string &clientPath,
                                          const domain::VirtualMachine &vm,
                                          const std::string &socketPath,
                                          const std::string &shmPath);

// The first executable file named `file` in the directories of `path` (a
// PATH value). A match found through a relative entry ("" or "." among them)
// is refused rather than returned: it would run whatever the working
// directory holds.
Result<std::string> lookPath(std::string_view file, std::string_view path);

}  // namespace qd::kiosk
