// Starts a viewer command and reports how long it takes until the guest's
// screen is visible on the X display, and the viewer's peak resident memory.
//
//   frame-probe <settle-ms> -- <command> [args...]
//
// The guest is expected to show memtest86+, whose blue background is easy to
// tell from any viewer chrome. Prints "<ms-to-first-frame> <peak-rss-kib>".
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: %s <settle-ms> -- <command> [args...]\n", argv[0]);
    return 2;
  }
  const int settle_ms = std::atoi(argv[1]);
  Display *dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &attrs);
  constexpr int kThreshold = 2000;
  auto reader = std::make_unique<RootReader>(dpy, attrs);
  if (reader->bluePixels() >= kThreshold) {
    std::fprintf(stderr, "the screen already shows the guest\n");
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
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
  long frame_ms = -1;
  bool reaped = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    if (reader->bluePixels() >= kThreshold) {
      frame_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  const long rss = peakRssKib(pid);
  // Once reaped, the id may already belong to another process.
  if (!reaped) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // Wait until the window is gone so that the next run starts from a clean screen.
  for (int i = 0; i < 500 && reader->bluePixels() >= kThreshold; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader.reset();
  XCloseDisplay(dpy);
  if (frame_ms < 0) {
    std::fprintf(stderr, "no guest frame within 30 s\n");
    return 1;
  }
  std::printf("%ld %ld\n", frame_ms, rss);
  return 0;
}
