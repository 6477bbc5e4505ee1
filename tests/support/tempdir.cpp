/*
 * Creates and removes scratch directories, and tells whether other accounts can get through to a
 * path. The constructor settles the base directory first, since that check decides where the
 * unique directory is made, and widens its mode last.
 */
#include "tests/support/tempdir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace qd::testing {

TempDir::TempDir(Reach reach) {
  const char *tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  // A private TMPDIR (under a home directory, say) would keep the other
  // accounts out; /tmp lets everyone in.
  if (reach == Reach::kEveryone && !EveryoneCanReach(base)) base = "/tmp";
  std::string pattern = base + "/qd-test-XXXXXX";
  // mkdtemp writes the chosen name over the Xs in place, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buf.data();
  if (reach == Reach::kEveryone && chmod(path_.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot open " + path_ + " to every account");
  }
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool EveryoneCanReach(const std::string &path) {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::absolute(path, error);
  if (error) return false;
  // For /a/b this checks /a/b, then /a, then /.
  while (true) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (dir == dir.root_path()) return true;
    dir = dir.parent_path();
  }
}

}  // namespace qd::testing
