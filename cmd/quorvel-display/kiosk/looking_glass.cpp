#include "cmd/quorvel-display/kiosk/looking_glass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/common/path.h"
#include "internal/common/quote.h"
#include "internal/common/socket_path.h"

extern char **environ;

namespace qd::kiosk {

namespace {

constexpr const char *kClient = "looking-glass-client";

bool isExecutableFile(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::string lookingGlassShmPath(const domain::VirtualMachine &vm) {
  // The shared memory lives in this process's /dev/shm, never under the host
  // root prefix of a sandbox.
  return "/dev/shm/lg-" + vm.ID.String();
}

std::vector<std::string> lookingGlassArgs(const std::string &clientPath,
                                          const domain::VirtualMachine &vm,
                                          const std::string &socketPath,
                                          const std::string &shmPath) {
  return {clientPath,
          "-T",
          "egl:doubleBuffer=no",
          "win:title=" + vm.Name,
          "win:fullScreen=yes",
          "spice:host=" + socketPath,
          "spice:port=0",
          "app:shmFile=" + shmPath};
}

Result<std::string> lookPath(std::string_view file, std::string_view path) {
  // An empty PATH lists no directory at all, not the working directory.
  size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = JoinPath({dir, file});
    if (!isExecutableFile(candidate)) continue;
    if (!candidate.starts_with('/')) {
      return Fail("exec: " + Quote(file) +
                  ": cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return Fail("exec: " + Quote(file) + ": executable file not found in $PATH");
}

Status execLookingGlass(const domain::VirtualMachine &vm, const std::string &socketPath) {
  const std::string shm = lookingGlassShmPath(vm);
  struct stat st;
  if (stat(shm.c_str(), &st) != 0) {
    return std::unexpected(Error::Wrap("looking-glass shared memory",
                                       Error("stat " + shm + ": " + std::strerror(errno))));
  }
  const char *pathEnv = std::getenv("PATH");
  auto client = lookPath(kClient, pathEnv != nullptr ? pathEnv : "");
  if (!client) return std::unexpected(client.error());

  // The client cannot take a socket path longer than a socket address holds;
  // it gets a name for a descriptor of the socket that it inherits instead.
  auto socket = SocketPath::Reach(socketPath);
  if (!socket) return std::unexpected(socket.error());
  if (auto kept = socket->KeepAcrossExec(); !kept) return std::unexpected(kept.error());

  std::vector<std::string> args = lookingGlassArgs(*client, vm, socket->Name(), shm);
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The environment goes on as it is. The daemon connection's descriptor is
  // close-on-exec, so the client does not inherit it.
  execve(client->c_str(), argv.data(), environ);
  return Fail(std::strerror(errno));
}

}  // namespace qd::kiosk
