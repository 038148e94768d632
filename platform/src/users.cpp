#include "vexmora/platform/users.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vexmora {

std::optional<UserEntry> user_entry(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  // Entries with many or long fields need more room than the hint.
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE)
    buf.resize(buf.size() * 2);
  if (found == nullptr) return std::nullopt;
  return UserEntry{
      .name = pw.pw_name ? pw.pw_name : "", .gid = pw.pw_gid, .home = pw.pw_dir ? pw.pw_dir : ""};
}

}  // namespace vexmora
