// Starts a viewer command and reports how long it takes until its first
// window is mapped, or until the kiosk page is on screen.
//
//   page-probe mapped -- <command> [args...]
//   page-probe page -- <command> [args...]
//
// "mapped": the window manager maps the viewer's first top-level window (its
// frame, a child of the root window). "page": the screen is mostly the
// theme's light window background, which the dark root window of Xvfb is not.
// Prints the milliseconds from the fork, then ends the command a second later
// and waits for the screen to be clear again.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The share of a sparse grid of the root window that is light, read through
// shared memory: a plain XGetImage of the whole screen costs tens of
// milliseconds a time.
class LightMeter {
 public:
  explicit LightMeter(Display *dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, root_, &attrs);
    image_ = XShmCreateImage(dpy, attrs.visual, attrs.depth, ZPixmap, nullptr, &shm_, attrs.width,
                             attrs.height);
    if (image_ == nullptr) return;
    shm_.shmid = shmget(IPC_PRIVATE, image_->bytes_per_line * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return;
    shm_.shmaddr = image_->data = static_cast<char *>(shmat(shm_.shmid, nullptr, 0));
    // Marked for removal at once, so that no segment outlives the probe.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    shm_.readOnly = False;
    attached_ = shm_.shmaddr != reinterpret_cast<char *>(-1) && XShmAttach(dpy, &shm_);
  }
  ~LightMeter() {
    if (attached_) XShmDetach(dpy_, &shm_);
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char *>(-1)) {
      shmdt(shm_.shmaddr);
    }
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }
  LightMeter(const LightMeter &) = delete;
  LightMeter &operator=(const LightMeter &) = delete;

  bool Ready() const { return attached_; }
  double LightShare() {
    if (!XShmGetImage(dpy_, root_, image_, 0, 0, AllPlanes)) return 0;
    int light = 0, all = 0;
    for (int y = 0; y < image_->height; y += 16) {
      for (int x = 0; x < image_->width; x += 16, ++all) {
        const unsigned long p = XGetPixel(image_, x, y);
        if (((p >> 16) & 0xff) > 0xd0 && ((p >> 8) & 0xff) > 0xd0 && (p & 0xff) > 0xd0) ++light;
      }
    }
    return all > 0 ? static_cast<double>(light) / all : 0;
  }

 private:
  Display *dpy_;
  Window root_;
  XShmSegmentInfo shm_{};
  XImage *image_ = nullptr;
  bool attached_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0 ||
      (std::strcmp(argv[1], "mapped") != 0 && std::strcmp(argv[1], "page") != 0)) {
    std::fprintf(stderr, "usage: %s mapped|page -- <command> [args...]\n", argv[0]);
    return 2;
  }
  const bool page = std::strcmp(argv[1], "page") == 0;
  Display *dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  // Goes before the display does: its destructor detaches from it.
  std::optional<LightMeter> held(std::in_place, dpy);
  LightMeter &meter = *held;
  if (!meter.Ready() || meter.LightShare() > 0.5) {
    std::fprintf(stderr, "no shared memory, or the screen is not clear\n");
    return 1;
  }
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, True);

  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    // kill() below must never see -1: that would signal every process we may signal.
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  long ms = -1;
  bool reaped = false;
  while (ms < 0 && Clock::now() - start < std::chrono::seconds(30)) {
    bool seen = false;
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      seen = seen || (!page && event.type == MapNotify);
    }
    if (page) seen = meter.LightShare() > 0.5;
    if (seen) {
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Once reaped, the id may already belong to another process.
  if (!reaped) {
    // The viewer's SPICE channels are still linking when its window comes;
    // QEMU 7.2's SPICE server has been seen to crash (a null read in its
    // worker thread) when a client went at that moment, ending the bench.
    // Its channels have long linked a second later.
    if (ms >= 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // The next run starts from a clear screen.
  for (int i = 0; i < 500 && meter.LightShare() > 0.5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  held.reset();
  XCloseDisplay(dpy);
  if (ms < 0) {
    std::fprintf(stderr, "nothing within 30 s\n");
    return 1;
  }
  std::printf("%ld\n", ms);
  return 0;
}
