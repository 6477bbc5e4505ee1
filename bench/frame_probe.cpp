// Starts a viewer command and reports how long it takes until the guest's
// screen is visible on the X display, and the viewer's memory.
//
//   frame-probe [--preload LIB] [--exit] [--busy SECONDS] <settle-ms> -- <command> [args...]
//
// The guest is expected to show memtest86+, whose blue background is easy to
// tell from any viewer chrome. The command's standard output goes to the
// probe's standard error. Prints one line, "<ms-to-first-frame>
// <peak-rss-kib>", followed by " name=value" fields: "cpu=", the CPU time in
// ms that the command used until its first frame; "uss=", "dirty=", "pss="
// and "rss=", its memory in KiB once the settle time after the first frame
// (and after the busy span of --busy) has passed (USS: the pages no other
// process maps, Private_Clean + Private_Dirty; "dirty=" is Private_Dirty
// alone, the part that does not depend on which other processes map the same
// libraries at that moment); and those of the options:
//
//   --preload LIB   preloads the timeline probe library into the command and
//                   adds the time of each start-up stage it reached, in ms
//                   from the process start ("gtk=93.1 connect=95.0 ...").
//   --exit          does not look for a frame: the first figure is the time
//                   until the command exits, and "status=N" its exit status
//                   (the settle time is not used).
//   --busy SECONDS  after the first frame, watches the command for SECONDS
//                   more and adds its CPU time in that span ("cpu-ms=") and,
//                   with --preload, the guest frames it drew ("draws=") and
//                   the guest updates it received ("updates=").
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "bench/timeline.h"

namespace {

bool isGuestBlue(unsigned long pixel) {
  const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return b > 0x80 && r < 0x40 && g < 0x40;
}

// Reads the root window, through shared memory where the X server offers it:
// a plain XGetImage of a large screen costs tens of milliseconds, which would
// both delay the detection and keep a core (and the X server) busy, slowing
// the viewer that is being measured.
class RootReader {
 public:
  RootReader(Display *dpy, const XWindowAttributes &attrs)
      : dpy_(dpy), root_(DefaultRootWindow(dpy)), width_(attrs.width), height_(attrs.height) {
    if (!XShmQueryExtension(dpy)) return;
    image_ =
        XShmCreateImage(dpy, attrs.visual, attrs.depth, ZPixmap, nullptr, &shm_, width_, height_);
    if (!image_) return;
    shm_.shmid = shmget(IPC_PRIVATE, image_->bytes_per_line * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      release();
      return;
    }
    shm_.shmaddr = image_->data = static_cast<char *>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    // Marked for removal at once, so that no segment outlives the probe.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char *>(-1) || !XShmAttach(dpy, &shm_)) {
      release();
      return;
    }
    XSync(dpy, False);
    attached_ = true;
  }
  ~RootReader() { release(); }
  RootReader(const RootReader &) = delete;
  RootReader &operator=(const RootReader &) = delete;

  // Counts blue samples on a sparse grid of the root window.
  int bluePixels() {
    XImage *image = image_;
    if (attached_) {
      if (!XShmGetImage(dpy_, root_, image_, 0, 0, AllPlanes)) return 0;
    } else {
      image = XGetImage(dpy_, root_, 0, 0, width_, height_, AllPlanes, ZPixmap);
      if (!image) return 0;
    }
    int count = 0;
    for (int y = 0; y < height_; y += 8) {
      for (int x = 0; x < width_; x += 8) {
        if (isGuestBlue(XGetPixel(image, x, y))) ++count;
      }
    }
    if (!attached_) XDestroyImage(image);
    return count;
  }

 private:
  void release() {
    if (attached_) {
      XShmDetach(dpy_, &shm_);
      XSync(dpy_, False);
      attached_ = false;
    }
    if (image_) {
      if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char *>(-1)) {
        shmdt(shm_.shmaddr);
      }
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  Display *dpy_;
  Window root_;
  int width_, height_;
  XShmSegmentInfo shm_{};
  XImage *image_ = nullptr;
  bool attached_ = false;
};

long peakRssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The process's unique, proportional and resident set sizes in KiB, as
// " uss=N dirty=N pss=N rss=N", or nothing when they cannot be read.
std::string memoryFields(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long rss = -1, pss = -1, private_clean = -1, private_dirty = -1;
  std::string line;
  while (std::getline(rollup, line)) {
    const auto value = [&line](const char *key, long &out) {
      const size_t length = std::strlen(key);
      if (line.compare(0, length, key) == 0) out = std::strtol(line.c_str() + length, nullptr, 10);
    };
    value("Rss:", rss);
    value("Pss:", pss);
    value("Private_Clean:", private_clean);
    value("Private_Dirty:", private_dirty);
  }
  if (rss < 0 || pss < 0 || private_clean < 0 || private_dirty < 0) return {};
  return " uss=" + std::to_string(private_clean + private_dirty) +
         " dirty=" + std::to_string(private_dirty) + " pss=" + std::to_string(pss) +
         " rss=" + std::to_string(rss);
}

// User and system CPU time of all the process's threads so far, in ms.
long cpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; the fields follow it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  const char *p = text.c_str() + close + 1;
  unsigned long utime = 0, stime = 0;
  // Fields 3 to 13 precede utime (14) and stime (15).
  if (std::sscanf(p, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return -1;
  }
  return static_cast<long>((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

// The timeline record, in a file that the preloaded library maps too.
class TimelineFile {
 public:
  TimelineFile() {
    char path[] = "/tmp/frame-probe-timeline.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    path_ = path;
    if (ftruncate(fd, sizeof(qd::bench::Timeline)) == 0) {
      void *map =
          mmap(nullptr, sizeof(qd::bench::Timeline), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) timeline_ = static_cast<qd::bench::Timeline *>(map);
    }
    close(fd);
  }
  ~TimelineFile() {
    if (timeline_ != nullptr) munmap(timeline_, sizeof(qd::bench::Timeline));
    if (!path_.empty()) unlink(path_.c_str());
  }
  TimelineFile(const TimelineFile &) = delete;
  TimelineFile &operator=(const TimelineFile &) = delete;

  const std::string &Path() const { return path_; }
  const volatile qd::bench::Timeline *Get() const { return timeline_; }

 private:
  std::string path_;
  qd::bench::Timeline *timeline_ = nullptr;
};

int64_t nanoseconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

struct Args {
  const char *preload = nullptr;
  bool exit = false;
  int busy_s = 0;
  int settle_ms = 0;
  char **command = nullptr;
};

bool parseArgs(int argc, char **argv, Args &args) {
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0 && argv[i][2] != '\0'; ++i) {
    if (std::strcmp(argv[i], "--preload") == 0 && i + 1 < argc) {
      args.preload = argv[++i];
    } else if (std::strcmp(argv[i], "--exit") == 0) {
      args.exit = true;
    } else if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
      args.busy_s = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  if (i + 2 >= argc || std::strcmp(argv[i + 1], "--") != 0) return false;
  args.settle_ms = std::atoi(argv[i]);
  args.command = argv + i + 2;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: %s [--preload LIB] [--exit] [--busy SECONDS] <settle-ms> -- <command> "
                 "[args...]\n",
                 argv[0]);
    return 2;
  }
  Display *dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &attrs);
  constexpr int kThreshold = 2000;
  auto reader = std::make_unique<RootReader>(dpy, attrs);
  if (!args.exit && reader->bluePixels() >= kThreshold) {
    std::fprintf(stderr, "the screen already shows the guest\n");
    return 1;
  }
  std::unique_ptr<TimelineFile> timeline;
  if (args.preload != nullptr) {
    timeline = std::make_unique<TimelineFile>();
    if (timeline->Get() == nullptr) {
      std::fprintf(stderr, "cannot make the timeline file\n");
      return 1;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    // kill() below must never see -1: that would signal every process we may signal.
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    if (timeline) {
      setenv(qd::bench::kTimelineEnv, timeline->Path().c_str(), 1);
      setenv("LD_PRELOAD", args.preload, 1);
    }
    // The probe's one line is its standard output; the command's own output
    // goes beside its errors.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execvp(args.command[0], args.command);
    _exit(127);
  }
  long first_ms = -1;
  long rss = -1;
  int status = 0;
  bool reaped = false;
  std::string extra;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    if (!args.exit && reader->bluePixels() >= kThreshold) {
      first_ms = msSince(start);
      // The work the viewer did until then, which a busy machine does not
      // stretch as it stretches the wall time.
      extra += " cpu=" + std::to_string(cpuMs(pid));
      break;
    }
    rusage usage;
    if (wait4(pid, &status, WNOHANG, &usage) == pid) {
      reaped = true;
      if (args.exit) {
        first_ms = msSince(start);
        rss = usage.ru_maxrss;
        extra += " status=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      }
      break;
    }
    // Waiting for an exit needs no screen reads, and a finer step.
    std::this_thread::sleep_for(std::chrono::microseconds(args.exit ? 200 : 2000));
  }
  if (!args.exit && first_ms >= 0 && args.busy_s > 0) {
    const long cpu_before = cpuMs(pid);
    const uint64_t draws_before = timeline ? timeline->Get()->guest_draws : 0;
    const uint64_t updates_before = timeline ? timeline->Get()->invalidates : 0;
    std::this_thread::sleep_for(std::chrono::seconds(args.busy_s));
    extra += " cpu-ms=" + std::to_string(cpuMs(pid) - cpu_before);
    if (timeline) {
      extra += " draws=" + std::to_string(timeline->Get()->guest_draws - draws_before);
      extra += " updates=" + std::to_string(timeline->Get()->invalidates - updates_before);
    }
  }
  if (!reaped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(args.settle_ms));
    rss = peakRssKib(pid);
    if (!args.exit) extra += memoryFields(pid);
    // Once reaped, the id may already belong to another process.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  if (timeline) {
    const volatile qd::bench::Timeline *t = timeline->Get();
    for (int s = 0; s < qd::bench::kStageCount; ++s) {
      if (t->stage_ns[s] == 0) continue;
      char field[64];
      std::snprintf(field, sizeof field, " %s=%.1f", qd::bench::kStageNames[s],
                    static_cast<double>(t->stage_ns[s] - nanoseconds(start)) / 1e6);
      extra += field;
    }
  }
  // Wait until the window is gone so that the next run starts from a clean screen.
  for (int i = 0; i < 500 && reader->bluePixels() >= kThreshold; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader.reset();
  XCloseDisplay(dpy);
  if (first_ms < 0) {
    std::fprintf(stderr, args.exit ? "no exit within 30 s\n" : "no guest frame within 30 s\n");
    return 1;
  }
  std::printf("%ld %ld%s\n", first_ms, rss, extra.c_str());
  return 0;
}
