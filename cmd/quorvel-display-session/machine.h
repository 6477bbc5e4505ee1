// Which machine a login session shows: the argument, else the account's own
// session.toml, else the system's, else the login name.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/common/error.h"

namespace qd::session {

enum class MachineSource { kArgument, kUserConfig, kSystemConfig, kLoginName };

struct Machine {
  std::string Name;
  MachineSource Source;
  // The session.toml it came from, for the two file sources.
  std::string File;
};

// The two session.toml files the lookup reads.
struct ConfigFiles {
  std::string User;
  std::string System;
};

inline constexpr char kSystemConfigFile[] = "/etc/quorvel-display/session.toml";

// The files for an environment with these values (null when unset): the
// user's under XDG_CONFIG_HOME when that is an absolute path, else under
// ~/.config, as the XDG Base Directory rules say; the system's at
// kSystemConfigFile.
ConfigFiles ConfigFilesFor(const char *xdg_config_home, const char *home);

// `machine` in the session.toml at `path`: nothing when the file does not
// exist or does not set it; an error naming the fault (the file cannot be
// read, is no TOML, or `machine` is no string or blank).
Result<std::optional<std::string>> MachineInFile(const std::string &path);

// Looks the machine up in order: the argument, the user's file, the
// system's file, the login name of the process's real user. A file that
// cannot be used is passed to `skipped` with its fault ("<path>: <why>"),
// and the lookup goes on. Fails only when the login name is wanted and
// cannot be found.
Result<Machine> FindMachine(const std::optional<std::string> &argument, const ConfigFiles &files,
                            const std::function<void(const Error &)> &skipped);

// What the session says of its machine, one line without its end:
// machine "Work" from /etc/quorvel-display/session.toml.
std::string Describe(const Machine &machine);

}  // namespace qd::session
