// Host paths for a launcher that may run inside a Flatpak sandbox, which sees
// the host's root file system under "/run/host/root".
#pragma once

#include <string>
#include <string_view>

namespace qd::sandbox {

// Returns the path under which this process reaches the host's `path`: the
// path itself outside a sandbox, else the path under "/run/host/root" (a path
// whose text already starts with that prefix is left alone). The sandbox is
// detected on the first call; every later call, from any thread, sees that
// first decision. Builds the path only; nothing is checked on disk.
std::string HostPath(std::string_view path);

}  // namespace qd::sandbox
