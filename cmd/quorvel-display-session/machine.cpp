/*
 * Settles which machine to show by trying the sources in turn and keeping the first that names
 * one. A file goes through a bounded read, a TOML parse and a check of one key, which together
 * give a name, nothing or an error. Nothing sends the search on quietly, while an error is first
 * handed to the caller's callback. No state is kept between calls.
 */
#include "cmd/quorvel-display-session/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/common/quote.h"
#include "internal/common/trim.h"
#include "internal/common/user.h"
#include "internal/vmconfig/document.h"

namespace qd::session {
namespace {

// Far more than a session.toml holds: a file that never ends (a device)
// must not hold up the login.
constexpr size_t kMaxFileSize = 64 * 1024;

std::unexpected<Error> failWithErrno(const char *what, int error) {
  return std::unexpected(Error(std::string(what) + ": " + std::strerror(error)));
}

// The whole file; nothing when there is none.
Result<std::optional<std::string>> readFile(const std::string &path) {
  // Not blocking, so that opening a FIFO cannot wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A path component that is not a directory counts as a missing file too; other failures, such
    // as denied permission, are errors.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return failWithErrno("cannot open it", errno);
  }
  struct stat st {};
  std::string text;
  Result<std::optional<std::string>> result = std::nullopt;
  // The type is asked of the open descriptor, not of the path, so it is that of the very file read
  // below.
  if (fstat(fd, &st) != 0) {
    result = failWithErrno("cannot read it", errno);
  } else if (!S_ISREG(st.st_mode)) {
    result = Fail("not a regular file");
  } else {
    char buf[4096];
    ssize_t n;
    // The size is checked only after a read, so the loop stops at most one buffer past the limit:
    // 65536 bytes pass, 65537 do not.
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxFileSize) {
      text.append(buf, static_cast<size_t>(n));
    }
    if (n < 0) {
      result = failWithErrno("cannot read it", errno);
    } else if (text.size() > kMaxFileSize) {
      result = Fail("larger than " + std::to_string(kMaxFileSize / 1024) + " KiB");
    } else {
      result = std::move(text);
    }
  }
  close(fd);
  return result;
}

}  // namespace

ConfigFiles ConfigFilesFor(const char *xdg_config_home, const char *home) {
  std::string dir;
  // Testing the first character also turns down an empty string, which starts with its terminator.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
    dir = xdg_config_home;
  } else {
    dir = std::string(home != nullptr ? home : "") + "/.config";
  }
  return {dir + "/quorvel-display/session.toml", kSystemConfigFile};
}

Result<std::optional<std::string>> MachineInFile(const std::string &path) {
  auto text = readFile(path);
  if (!text) return std::unexpected(Error::Wrap(path, text.error()));
  // The outer layer is failure, the inner one absence: a missing file is no fault.
  if (!*text) return std::nullopt;
  auto document = vmconfig::ParseDocument(**text);
  if (!document) return std::unexpected(Error::Wrap(path, document.error()));
  const toml::node *node = document->get("machine");
  if (node == nullptr) return std::nullopt;
  const auto *name = node->as_string();
  if (name == nullptr) {
    const std::string what =
        "machine: expected string, found " + std::string(vmconfig::TypeName(node->type()));
    return std::unexpected(Error::Wrap(path, vmconfig::ErrorAt(node->source().begin, what)));
  }
  if (TrimSpace(name->get()).empty()) {
    return std::unexpected(
        Error::Wrap(path, vmconfig::ErrorAt(node->source().begin, "machine: blank")));
  }
  return std::string(TrimSpace(name->get()));
}

Result<Machine> FindMachine(const std::optional<std::string> &argument, const ConfigFiles &files,
                            const std::function<void(const Error &)> &skipped) {
  // Taken as it stands, without trimming, and neither file is read.
  if (argument) return Machine{*argument, MachineSource::kArgument, ""};
  // The pairs refer to the strings in files, which outlive them; their order is the precedence.
  const std::pair<const std::string &, MachineSource> in_files[] = {
      {files.User, MachineSource::kUserConfig},
      {files.System, MachineSource::kSystemConfig},
  };
  for (const auto &[path, source] : in_files) {
    auto name = MachineInFile(path);
    if (!name) {
      // A faulty user file does not hide the system one: the loop goes on after reporting it.
      skipped(name.error());
    } else if (*name) {
      return Machine{std::move(**name), source, path};
    }
  }
  auto user = sessionUser();
  if (!user) return std::unexpected(Error::Wrap("resolving session user", user.error()));
  return Machine{std::move(*user), MachineSource::kLoginName, ""};
}

std::string Describe(const Machine &machine) {
  std::string from;
  switch (machine.Source) {
    case MachineSource::kArgument:
      from = "the command line";
      break;
    case MachineSource::kUserConfig:
    case MachineSource::kSystemConfig:
      from = machine.File;
      break;
    case MachineSource::kLoginName:
      from = "the login name";
      break;
  }
  return "machine " + Quote(machine.Name) + " from " + from;
}

}  // namespace qd::session
