// The product's runtime directories, which hold the machines' SPICE sockets.
// These functions build paths only; nothing is created, opened or checked.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qd::location {

// The per-user runtime directory. Only the first of `users` is read, and only
// by a process whose effective user id is 0: it then gets that user's
// /run/user/<uid>/quorvel (through HostPath), or empty text when the user
// cannot be looked up. Any other call gets this process's own XDG runtime
// directory joined with "quorvel", not passed through HostPath.
std::string HomeRuntimeDir(std::initializer_list<std::string_view> users = {});

// The system runtime directory: HostPath of /run/quorvel.
std::string SystemRuntimeDir();

}  // namespace qd::location
