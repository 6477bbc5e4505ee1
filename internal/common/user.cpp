/*
 * Looks users up by id or by name through one retry loop that owns the buffer. Each lookup binds
 * its key into a callable, which the loop repeats with a larger buffer while space is short. A
 * missing user is an empty optional, not an error, until sessionUser turns it into one.
 */
#include "internal/common/user.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/common/user_internal.h"

namespace qd {
namespace internal {

Result<std::optional<UserEntry>> LookupUser(const GetpwCall &call, std::size_t size) {
  // At least one byte, since doubling zero would never grow the buffer.
  std::vector<char> buf(size > 0 ? size : 1);
  while (true) {
    passwd pw;
    passwd *found = nullptr;
    const int err = call(&pw, buf.data(), buf.size(), &found);
    // From 1024 bytes, ten doublings reach kMaxGetpwBuffer; ERANGE at that size falls through and
    // is returned as an error.
    if (err == ERANGE && buf.size() < kMaxGetpwBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return Fail(std::strerror(err));
    if (found == nullptr) return std::nullopt;
    // Copies the name, because pw_name points into buf, which is freed on return.
    return UserEntry{found->pw_name, found->pw_uid};
  }
}

}  // namespace internal

namespace {

// The size the system suggests for the first try.
std::size_t initialBuffer() {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  return size > 0 ? static_cast<std::size_t>(size) : 1024;
}

}  // namespace

Result<std::optional<UserEntry>> LookupUserById(uid_t uid) {
  return internal::LookupUser(
      [uid](passwd *pw, char *buf, std::size_t size, passwd **found) {
        return getpwuid_r(uid, pw, buf, size, found);
      },
      initialBuffer());
}

Result<std::optional<UserEntry>> LookupUserByName(std::string_view name) {
  // The database cannot hold a name with a zero byte; the C call would see
  // only the part before it.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string user(name);
  return internal::LookupUser(
      [&user](passwd *pw, char *buf, std::size_t size, passwd **found) {
        return getpwnam_r(user.c_str(), pw, buf, size, found);
      },
      initialBuffer());
}

Result<std::string> sessionUser() {
  const uid_t uid = getuid();
  auto entry = LookupUserById(uid);
  if (!entry) {
    return std::unexpected(
        Error::Wrap("user: lookup userid " + std::to_string(uid), entry.error()));
  }
  if (!*entry) return Fail("user: unknown userid " + std::to_string(uid));
  return std::move((*entry)->Name);
}

}  // namespace qd
