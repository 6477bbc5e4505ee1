// A Wayland kiosk session as a display manager would start one: a program
// alone in cage, here nested in a headless weston (cage on wlroots' own
// headless backend stops drawing after its first frame), everything as an
// unprivileged user, since cage refuses to run as root. Screenshots come
// from grim through cage's screencopy.
//
// What the session's user needs must be where that user can reach it: the
// program (ProgramCopy), the directories of the test (TempDir::Reach), the
// buses (DbusDaemon's reach).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/image.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace qd::testing {

// The account the session runs under: this process's own when it is not
// root; as root, the account named by QD_TEST_USER, else "nobody", which
// every Debian system has. The compositors and the program run with only its
// user and group ids, no supplementary groups.
struct SessionUser {
  std::string name;
  uid_t uid;
  gid_t gid;

  static SessionUser ForTests();
  // `argv` run as this user (through setpriv when this process is root).
  std::vector<std::string> Run(const std::vector<std::string> &argv) const;
  // Hands `path` (recursively) over to this user.
  void Own(const std::string &path) const;
};

// A headless weston as `user`, with its socket in `runtime_dir`, the user's
// runtime directory: what cage runs on in tests, as on a seat (NestCage).
class HeadlessWeston {
 public:
  HeadlessWeston(const SessionUser &user, const std::string &runtime_dir);
  // Its socket's name, for WAYLAND_DISPLAY.
  static constexpr char kSocket[] = "quorvel-weston";
  std::string Log() const;

 private:
  TempDir dir_{TempDir::Reach::kEveryone};
  Process weston_;
};

// The environment in which cage runs nested in HeadlessWeston, with
// `outputs` outputs: each a 1280x720 window of weston's, named WL-1, WL-2,
// ... side by side from the left.
void NestCage(ProcessOptions &options, int outputs = 1);

// The Wayland display `display` in `runtime_dir` (one output of it, such as
// "WL-2", or all) as grim takes it as `user`; nothing when grim cannot. With
// QD_SCREENSHOT_DIR set, also saved there as `name`.png.
std::optional<Image> GrimScreenshot(const SessionUser &user, const std::string &runtime_dir,
                                    const std::string &display, const std::string &output = "",
                                    const std::string &name = "");

// How cage lays out its session.
struct CageOptions {
  // Its outputs (WLR_WL_OUTPUTS): each a 1280x720 window of weston's, named
  // WL-1, WL-2, ... side by side from the left.
  int outputs = 1;
  // The program runs on cage's Xwayland instead of on cage itself.
  bool xwayland = false;
};

class CageSession {
 public:
  // Starts weston, then cage on it running `argv` with `options`' environment
  // (the Wayland variables are cage's to set; standard error is kept apart,
  // ProgramStderr), all as `user`, whose runtime directory `runtime_dir`
  // already is. cage runs in network and mount namespaces of its own
  // (ProcessOptions::private_x11): the X display it opens for Xwayland, which
  // its program does not use, can then collide with no other X server.
  CageSession(const SessionUser &user, const std::string &runtime_dir,
              const std::vector<std::string> &argv, const ProcessOptions &options,
              const CageOptions &cage = {});
  // Ends the program, and with it cage, then weston.
  ~CageSession();
  CageSession(const CageSession &) = delete;
  CageSession &operator=(const CageSession &) = delete;

  // The output as it is now; nothing when grim cannot take it. With
  // QD_SCREENSHOT_DIR set, also saved there as `name`.png.
  std::optional<Image> Screenshot(const std::string &name = "");
  // One output ("WL-2") as it is now.
  std::optional<Image> ScreenshotOf(const std::string &output, const std::string &name = "");
  // Runs `argv` as the session's user where the program runs, with its X
  // display when it is on Xwayland (xwininfo, xprop). Needs root, which can
  // enter cage's namespaces; nothing otherwise.
  std::optional<CommandResult> RunBesideTheProgram(const std::vector<std::string> &argv);
  // Whether cage, which ends with its program, still runs.
  bool Running() { return cage_.Running(); }
  std::string ProgramStderr() const;
  std::string Log() const;

 private:
  SessionUser user_;
  std::string runtime_dir_;
  TempDir dir_{TempDir::Reach::kEveryone};
  HeadlessWeston weston_;
  Process cage_;
  std::string display_;    // cage's socket, once its program has started
  std::string x_display_;  // its Xwayland's, when the program runs there
};

}  // namespace qd::testing
