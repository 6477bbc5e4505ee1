#include "sandbox/host_path.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "internal/common/path.h"
#include "sandbox/host_path_internal.h"

namespace qd::sandbox {
namespace internal {
namespace {

// Any failure of the status query counts as the file being absent.
bool exists(std::string_view root, std::string_view path) {
  const std::string full = std::string(root) + std::string(path);
  struct stat st;
  return stat(full.c_str(), &st) == 0;
}

}  // namespace

bool DetectSandbox(std::string_view root, const char *tambrilEnv) {
  if (!exists(root, "/.flatpak-info")) return false;
  // A sandbox that declares itself with TAMBRIL_ENV gets the mapping even when
  // the host root cannot be examined; only the exact value "1" declares it.
  if (tambrilEnv != nullptr && std::string_view(tambrilEnv) == "1") return true;
  return exists(root, kHostRoot);
}

std::string HostPathMapper::Map(std::string_view path) {
  std::call_once(once_, [this] { mapped_ = detect_(); });
  if (!mapped_ || path.starts_with(kHostRoot)) return std::string(path);
  return JoinPath({kHostRoot, path});
}

}  // namespace internal

std::string HostPath(std::string_view path) {
  static internal::HostPathMapper mapper(
      [] { return internal::DetectSandbox("", std::getenv("TAMBRIL_ENV")); });
  return mapper.Map(path);
}

}  // namespace qd::sandbox
