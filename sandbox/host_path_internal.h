// The pieces behind HostPath, apart so that tests can drive the detection
// without a sandbox and without files in the real root directory.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qd::sandbox::internal {

inline constexpr std::string_view kHostRoot = "/run/host/root";

// Decides whether host paths need the "/run/host/root" prefix. The two marker
// files are looked up under `root` ("" for the real root directory);
// `tambrilEnv` is the value of TAMBRIL_ENV, or nullptr when it is unset.
bool DetectSandbox(std::string_view root, const char *tambrilEnv);

// The host-path mapping of one process: `detect` runs on the first Map call
// only, and concurrent first callers wait for its answer.
class HostPathMapper {
 public:
  explicit HostPathMapper(std::function<bool()> detect) : detect_(std::move(detect)) {}

  std::string Map(std::string_view path);

 private:
  std::function<bool()> detect_;
  std::once_flag once_;
  bool mapped_ = false;
};

}  // namespace qd::sandbox::internal
