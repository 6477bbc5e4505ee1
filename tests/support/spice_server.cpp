/*
 * Runs the SPICE server program as a child process and talks to it in text lines over a socket
 * pair, whose far end the child gets as descriptor 3. The constructor returns only after the
 * child's "ready" line. News is read when someone asks: the queries call readAvailable, which cuts
 * the input into lines, and handleLine files these in the members the queries then return. Command
 * writes a line and turns the main loop until a reply is queued or the child's end closes.
 */
#include "tests/support/spice_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tests/fixtures/spice-server/colours.h"
#include "tests/support/main_loop.h"

namespace qd::testing {

using namespace std::chrono_literals;

namespace {

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// "WxHxDEPTH+X+Y", signs always written.
std::optional<SpiceMonitor> parseMonitor(const std::string &text) {
  SpiceMonitor m;
  int end = 0;
  // %n is not counted in the 5 and leaves the number of characters read, so trailing text fails
  // the length check. %d stops at a sign, which is what separates the last three numbers:
  // "1280x720x32+1280-10" gives depth 32, x 1280, y -10.
  if (std::sscanf(text.c_str(), "%dx%dx%d%d%d%n", &m.width, &m.height, &m.depth, &m.x, &m.y,
                  &end) != 5 ||
      static_cast<size_t>(end) != text.size()) {
    return std::nullopt;
  }
  return m;
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const SpiceMonitor &m) {
  // A negative offset prints its own minus, so only the others need a plus: x -5 and y 0 give
  // "-5+0".
  return out << m.width << "x" << m.height << (m.x < 0 ? "" : "+") << m.x << (m.y < 0 ? "" : "+")
             << m.y << "@" << m.depth;
}

std::ostream &operator<<(std::ostream &out, const SpiceSize &size) {
  return out << size.width << "x" << size.height;
}

std::ostream &operator<<(std::ostream &out, const SpiceKey &key) {
  // std::hex sticks to the stream, so std::dec puts it back for whatever the caller prints next.
  return out << "0x" << std::hex << key.scancode << std::dec << (key.down ? " down" : " up");
}

std::string SpiceTestServer::Program() {
  return QD_SPICE_TEST_SERVER;
}

uint32_t SpiceTestServer::HeadColour(int head) {
  return spice_test_server::kHeadColours.at(static_cast<size_t>(head));
}

// dir_ is declared before socket_ and so already exists when the default path is taken from it.
SpiceTestServer::SpiceTestServer(const SpiceServerOptions &options)
    : socket_(options.socket_path.empty() ? dir_.Sub("spice.sock") : options.socket_path) {
  std::vector<std::string> argv = {Program(), "--socket", socket_, "--control-fd", "3"};
  for (const SpiceHead &head : options.heads) {
    argv.push_back("--head");
    argv.push_back(std::to_string(head.width) + "x" + std::to_string(head.height) +
                   (head.enabled ? "" : ",disabled"));
  }
  if (options.agent) argv.push_back("--agent");
  if (options.sparse) argv.push_back("--sparse");
  if (!options.resize) argv.push_back("--fixed-size");
  if (options.shared) {
    argv.push_back("--socket-mode");
    argv.push_back("0666");
    // Other accounts need search permission on the directory as well as access to the socket in
    // it.
    if (chmod(dir_.Path().c_str(), 0755) != 0) {
      throw std::runtime_error("cannot open up " + dir_.Path() + ": " + std::strerror(errno));
    }
  }

  int fds[2];
  // Close-on-exec keeps our end out of the child. If the child held a copy, closing control_ would
  // not give it the end of file that tells it to leave.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  }
  control_ = fds[0];
  // readAvailable reads until nothing is left, which on a blocking socket would hang.
  fcntl(control_, F_SETFL, fcntl(control_, F_GETFL) | O_NONBLOCK);
  ProcessOptions process_options;
  process_options.stderr_path = dir_.Sub("server.log");
  process_options.pass_fd3 = fds[1];
  try {
    process_ = Process(argv, process_options);
  } catch (...) {
    close(fds[1]);
    close(control_);
    throw;
  }
  // While we held a copy of the child's end, its exit would not show as end of file and ended_
  // would stay false.
  close(fds[1]);

  // No client can be connected yet: a plain wait, without the main loop.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ready_ && !ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{control_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
    readAvailable();
  }
  // The destructor does not run for a constructor that throws, so the descriptor is closed here.
  if (!ready_) {
    close(control_);
    control_ = -1;
    throw std::runtime_error("the SPICE test server did not start: " + Log());
  }
}

SpiceTestServer::~SpiceTestServer() {
  if (control_ >= 0) close(control_);
}

// Takes in all that has arrived, without waiting. An unfinished line stays in input_ for the next
// call: after "ok\nhead 0 en" the "ok" is handled and "head 0 en" is kept. Lines that came before
// the end of file are still handled.
void SpiceTestServer::readAvailable() {
  if (control_ < 0 || ended_) return;
  char buf[4096];
  while (true) {
    const ssize_t n = read(control_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // EAGAIN: all read
    if (n == 0) {
      ended_ = true;
      break;
    }
    input_.append(buf, static_cast<size_t>(n));
  }
  size_t end;
  while ((end = input_.find('\n')) != std::string::npos) {
    const std::string line = input_.substr(0, end);
    // Removed before it is handled, so a line that makes handleLine throw is not met again on the
    // next call.
    input_.erase(0, end + 1);
    handleLine(line);
  }
}

void SpiceTestServer::handleLine(const std::string &line) {
  const std::vector<std::string> w = words(line);
  if (w.empty()) return;
  if (w[0] == "ok" || w[0] == "error") {
    replies_.push_back(line);
  } else if (w[0] == "ready") {
    ready_ = true;
  } else if (w[0] == "head" && w.size() >= 3) {
    // "head 1 enabled 1024x768" stores that size; without a readable size, or with another state
    // word, the head counts as disabled.
    const int head = std::stoi(w[1]);
    SpiceSize size;
    if (w[2] == "enabled" && w.size() == 4 &&
        std::sscanf(w[3].c_str(), "%dx%d", &size.width, &size.height) == 2) {
      heads_[head] = size;
    } else {
      heads_[head] = std::nullopt;
    }
  } else if (w[0] == "monitors-config" && w.size() >= 3) {
    SpiceMonitorConfig config;
    config.flags = static_cast<uint32_t>(std::stoul(w[1]));
    // Monitors start at the fourth word. With none there, a configuration with an empty list is
    // recorded; one malformed entry throws before anything is recorded.
    for (size_t i = 3; i < w.size(); ++i) {
      const auto monitor = parseMonitor(w[i]);
      if (!monitor) throw std::runtime_error("SPICE test server: bad line \"" + line + "\"");
      config.monitors.push_back(*monitor);
    }
    configs_.push_back(config);
  } else if (w[0] == "key" && w.size() == 3 && (w[2] == "down" || w[2] == "up")) {
    keys_.push_back({static_cast<uint32_t>(std::stoul(w[1], nullptr, 16)), w[2] == "down"});
  } else if (w[0] == "channel" && w.size() == 4) {
    const std::pair<std::string, int> channel{w[1], std::stoi(w[2])};
    if (w[3] == "connected") {
      channels_.insert(channel);
    } else {
      channels_.erase(channel);
    }
  }
}

std::string SpiceTestServer::Log() const {
  return ReadFile(dir_.Sub("server.log"));
}

std::string SpiceTestServer::Command(const std::string &line) {
  if (control_ < 0) throw std::runtime_error("the SPICE test server is gone");
  const std::string text = line + "\n";
  size_t done = 0;
  // The socket may take only part of the text, so done marks where to go on. When its buffer is
  // full, the non-blocking send gives EAGAIN and the poll waits for room, at most 100 ms a turn.
  while (done < text.size()) {
    // A server that is gone must fail the command, not raise SIGPIPE.
    const ssize_t n = send(control_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd p{control_, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) throw std::runtime_error("the SPICE test server is gone: " + Log());
    done += static_cast<size_t>(n);
  }
  const bool answered = Pump(
      [&] {
        readAvailable();
        return !replies_.empty() || ended_;
      },
      60s);
  // Looks at the queue rather than at ended_, since a server may answer and then exit; that answer
  // still counts. Replies carry no mark of their command and are matched by order alone.
  if (replies_.empty()) {
    throw std::runtime_error("the SPICE test server " +
                             std::string(answered ? "ended" : "did not answer") + " after \"" +
                             line + "\": " + Log());
  }
  std::string reply = replies_.front();
  replies_.pop_front();
  return reply;
}

void SpiceTestServer::Enable(int head) {
  const std::string reply = Command("enable " + std::to_string(head));
  if (reply != "ok") throw std::runtime_error("enable " + std::to_string(head) + ": " + reply);
}

void SpiceTestServer::Disable(int head) {
  const std::string reply = Command("disable " + std::to_string(head));
  if (reply != "ok") throw std::runtime_error("disable " + std::to_string(head) + ": " + reply);
}

void SpiceTestServer::Resize(int head, int width, int height) {
  const std::string command =
      "resize " + std::to_string(head) + " " + std::to_string(width) + "x" + std::to_string(height);
  const std::string reply = Command(command);
  if (reply != "ok") throw std::runtime_error(command + ": " + reply);
}

std::optional<SpiceSize> SpiceTestServer::Head(int head) {
  readAvailable();
  const auto it = heads_.find(head);
  // A head the server has not mentioned looks the same as a disabled one.
  return it == heads_.end() ? std::nullopt : it->second;
}

std::vector<SpiceMonitorConfig> SpiceTestServer::MonitorConfigs() {
  readAvailable();
  return configs_;
}

std::vector<SpiceKey> SpiceTestServer::Keys() {
  readAvailable();
  return keys_;
}

bool SpiceTestServer::ChannelConnected(const std::string &type, int id) {
  readAvailable();
  return channels_.contains({type, id});
}

std::optional<SpiceMonitorConfig> SpiceTestServer::WaitForMonitorConfig(
    const std::function<bool(const SpiceMonitorConfig &)> &match,
    std::chrono::milliseconds timeout) {
  std::optional<SpiceMonitorConfig> found;
  Pump(
      [&] {
        readAvailable();
        // Searches from the newest back, over configurations from before this call too: if the
        // second and fourth of five match, the fourth is returned. The whole list is tried on each
        // turn, so `match` sees the same entry repeatedly. The end of the server stops the wait
        // early, with nullopt.
        for (auto it = configs_.rbegin(); it != configs_.rend(); ++it) {
          if (match(*it)) {
            found = *it;
            return true;
          }
        }
        return ended_;
      },
      timeout);
  return found;
}

int SpiceTestServer::Stop() {
  if (control_ >= 0) close(control_);
  // Keeps the destructor from closing the descriptor twice, and makes later Commands throw and
  // later queries return only what was already read.
  control_ = -1;
  const std::optional<int> status = process_.Wait(30s);
  process_.Stop();
  // Death by a signal gives -1 too, as there is no exit status to report.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

void SpiceTestServer::Kill() {
  // control_ stays open, unlike in Stop, so later queries can still read what the server sent
  // before it died and then meet the end of file.
  process_.Stop(0ms);
}

}  // namespace qd::testing
