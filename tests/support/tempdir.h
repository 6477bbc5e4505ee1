#pragma once

#include <string>

namespace qd::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  // Who may enter the directory.
  enum class Reach {
    kOwner,     // this process's user alone (mode 0700)
    kEveryone,  // every account (mode 0755), for files that a test's other accounts use: under
                // $TMPDIR when every account can reach it, else under /tmp
  };
  explicit TempDir(Reach reach = Reach::kOwner);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &Path() const { return path_; }
  std::string Sub(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whether every account can reach `path`: each directory on the way to it
// lets others search it.
bool EveryoneCanReach(const std::string &path);

}  // namespace qd::testing
