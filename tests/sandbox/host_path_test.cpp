#include "sandbox/host_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox/host_path_internal.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace qd::sandbox {
namespace {

using internal::DetectSandbox;
using internal::HostPathMapper;
using qd::testing::WaitUntil;

bool realRootIsSandbox() {
  struct stat st;
  return stat("/.flatpak-info", &st) == 0;
}

// A stand-in root directory holding the marker files a case asks for.
struct FakeRoot {
  qd::testing::TempDir dir;
  FakeRoot(bool flatpakInfo, bool hostRoot) {
    if (flatpakInfo) std::ofstream(dir.Sub(".flatpak-info")) << "[Application]\n";
    if (hostRoot) std::filesystem::create_directories(dir.Sub("run/host/root"));
  }
};

TEST(SandboxDetectionTest, DecidesFromMarkerFilesAndTambrilEnv) {
  struct Case {
    const char *name;
    bool flatpakInfo;
    bool hostRoot;
    const char *tambrilEnv;
    bool want;
  } cases[] = {
      {"no sandbox", false, false, nullptr, false},
      {"host root alone is no sandbox", false, true, nullptr, false},
      {"TAMBRIL_ENV without the marker file", false, true, "1", false},
      {"sandbox with host root", true, true, nullptr, true},
      {"sandbox without host root", true, false, nullptr, false},
      {"TAMBRIL_ENV=1 maps without host root", true, false, "1", true},
      {"TAMBRIL_ENV=true does not count", true, false, "true", false},
      {"TAMBRIL_ENV with a trailing blank does not count", true, false, "1 ", false},
      {"empty TAMBRIL_ENV does not count", true, false, "", false},
      {"other TAMBRIL_ENV values leave the host root test", true, true, "0", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root(c.flatpakInfo, c.hostRoot);
    EXPECT_EQ(DetectSandbox(root.dir.Path(), c.tambrilEnv), c.want);
  }
}

TEST(HostPathMapperTest, MapsUnderTheHostRootWhenOn) {
  HostPathMapper on([] { return true; });
  HostPathMapper off([] { return false; });
  struct Case {
    std::string_view in;
    std::string_view on;
  } cases[] = {
      {"/run/quorvel", "/run/host/root/run/quorvel"},
      {"/run/user/1000/quorvel", "/run/host/root/run/user/1000/quorvel"},
      {"/run/host/root/run/quorvel", "/run/host/root/run/quorvel"},
      {"/run/host/root", "/run/host/root"},
      // The prefix test is on the text, so a sibling name passes unchanged.
      {"/run/host/rootfs", "/run/host/rootfs"},
      {"relative/path", "/run/host/root/relative/path"},
      {"/run//quorvel/", "/run/host/root/run/quorvel"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(on.Map(c.in), c.on);
    EXPECT_EQ(off.Map(c.in), c.in);
  }
}

TEST(HostPathMapperTest, FirstDecisionHoldsForTheProcessLifetime) {
  FakeRoot root(/*flatpakInfo=*/true, /*hostRoot=*/false);
  for (bool firstOn : {true, false}) {
    SCOPED_TRACE(firstOn);
    ASSERT_EQ(setenv("TAMBRIL_ENV", firstOn ? "1" : "0", 1), 0);
    HostPathMapper mapper(
        [&] { return DetectSandbox(root.dir.Path(), std::getenv("TAMBRIL_ENV")); });
    const std::string first = mapper.Map("/run/quorvel");
    EXPECT_EQ(first, firstOn ? "/run/host/root/run/quorvel" : "/run/quorvel");
    ASSERT_EQ(setenv("TAMBRIL_ENV", firstOn ? "0" : "1", 1), 0);
    EXPECT_EQ(mapper.Map("/run/quorvel"), first);
  }
  unsetenv("TAMBRIL_ENV");
}

// Whether thread `tid` of this process is asleep in the kernel (state S), as
// a thread waiting on a lock is; one that runs or waits for a processor is not.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "tid (comm) S ...": the state follows the last parenthesis.
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

TEST(HostPathMapperTest, ConcurrentFirstCallsRunTheDetectionOnce) {
  constexpr size_t kCallers = 16;
  std::vector<std::atomic<pid_t>> tids(kCallers);
  std::vector<std::atomic<bool>> returned(kCallers);
  std::atomic<int> detections = 0;
  std::atomic<bool> go = false;
  // The detection answers once every other caller is inside Map: asleep
  // there, waiting for the answer, or back from it without one, or detecting
  // for itself. The time-out only keeps a wrong Map from hanging the test.
  HostPathMapper mapper([&] {
    ++detections;
    const pid_t self = gettid();
    WaitUntil(
        [&] {
          if (detections > 1) return true;
          for (size_t i = 0; i < kCallers; ++i) {
            if (tids[i] == self || returned[i]) continue;
            if (tids[i] == 0 || !asleep(tids[i])) return false;
          }
          return true;
        },
        std::chrono::seconds(60));
    return true;
  });
  std::vector<std::string> results(kCallers);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      tids[i] = gettid();
      while (!go) std::this_thread::yield();
      results[i] = mapper.Map("/run/quorvel");
      returned[i] = true;
    });
  }
  go = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(detections, 1);
  for (const auto &r : results) EXPECT_EQ(r, "/run/host/root/run/quorvel");
}

TEST(HostPathTest, OutsideASandboxPathsStayUnchanged) {
  if (realRootIsSandbox()) GTEST_SKIP() << "this machine runs inside a Flatpak sandbox";
  EXPECT_EQ(HostPath("/run/quorvel"), "/run/quorvel");
  EXPECT_EQ(HostPath("relative"), "relative");
}

}  // namespace
}  // namespace qd::sandbox
