// Starts a viewer command and reports how long it takes until the guest's
// screen is visible on the X display, and the viewer's peak resident memory.
//
//   frame-probe <settle-ms> -- <command> [args...]
//
// The guest is expected to show memtest86+, whose blue background is easy to
// tell from any viewer chrome. Prints "<ms-to-first-frame> <peak-rss-kib>".
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool isGuestBlue(unsigned long pixel) {
  const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return b > 0x80 && r < 0x40 && g < 0x40;
}

// Counts blue samples on a sparse grid of the root window.
int bluePixels(Display *dpy, Window root, int width, int height) {
  XImage *image = XGetImage(dpy, root, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) return 0;
  int count = 0;
  for (int y = 0; y < height; y += 8) {
    for (int x = 0; x < width; x += 8) {
      if (isGuestBlue(XGetPixel(image, x, y))) ++count;
    }
  }
  XDestroyImage(image);
  return count;
}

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
  const Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, root, &attrs);
  constexpr int kThreshold = 2000;
  if (bluePixels(dpy, root, attrs.width, attrs.height) >= kThreshold) {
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
    if (bluePixels(dpy, root, attrs.width, attrs.height) >= kThreshold) {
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
  for (int i = 0; i < 500 && bluePixels(dpy, root, attrs.width, attrs.height) >= kThreshold; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XCloseDisplay(dpy);
  if (frame_ms < 0) {
    std::fprintf(stderr, "no guest frame within 30 s\n");
    return 1;
  }
  std::printf("%ld %ld\n", frame_ms, rss);
  return 0;
}
