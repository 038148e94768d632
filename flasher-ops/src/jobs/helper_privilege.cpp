// The flash helper's privileges: whom it acts for, the helper folder it trusts, and files opened
// with the invoking user's identity, never root's.
#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "jobs/helper_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/platform/users.hpp"

namespace vexmora {
namespace fs = std::filesystem;
namespace {

// The three parts of an identity that with_identity_of switches to and checks.
struct UserIds {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

Result<UserIds> lookup_user(uid_t uid) {
  auto user = user_entry(uid);
  if (!user) return fail(fmt::format("no user has uid {}", uid));
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the buffer is too small, getgrouplist fails and leaves the needed number in count: for a
  // user in 40 groups the first call fails with count 40, and the second fits.
  while (::getgrouplist(user->name.c_str(), user->gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
  }
  // Cut to the groups really found. With 3 groups, the other 29 of the 32 entries are still zero,
  // and gid 0 is root's group, which setgroups would then grant.
  groups.resize(static_cast<std::size_t>(count));
  return UserIds{uid, user->gid, std::move(groups)};
}

// Runs open_fn with the file-system identity of uid: its fsuid, fsgid and groups. Root's
// file-system capabilities drop with the fsuid, so only what the user may open opens.
Result<int> with_identity_of(uid_t uid, const std::function<Result<int>()>& open_fn) {
  const uid_t own_uid = ::geteuid();
  // No switch is needed for the own identity, so this path also works without the privilege that
  // setgroups requires.
  if (uid == own_uid) return open_fn();
  auto user = lookup_user(uid);
  if (!user) return fail(user.error());
  const gid_t own_gid = ::getegid();
  int own_count = ::getgroups(0, nullptr);
  std::vector<gid_t> own_groups(static_cast<std::size_t>(std::max(own_count, 0)));
  // Read before anything changes, because restore needs the list and a failure here can still
  // simply return.
  if (own_count < 0 || ::getgroups(own_count, own_groups.data()) != own_count) {
    return fail("could not read the helper's own groups: " + last_os_error());
  }
  auto restore = [&] {
    ::setfsuid(own_uid);
    ::setfsgid(own_gid);
    // An fsuid of -1 is never accepted, so this call changes nothing and returns the current
    // value. Going on with a half-restored identity would be worse than ending, hence the panic.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != own_uid ||
        ::setgroups(own_groups.size(), own_groups.data()) != 0) {
      panic("flash helper: could not take its own identity back");
    }
  };
  // The groups go first: if this fails, nothing has changed yet and no restore is due.
  if (::setgroups(user->groups.size(), user->groups.data()) != 0) {
    return fail(fmt::format("could not take the groups of uid {}: {}", uid, last_os_error()));
  }
  ::setfsgid(user->gid);
  ::setfsuid(uid);
  // Both calls report the earlier value; a query with an impossible id tells the current one.
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid ||
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != user->gid) {
    // The groups are already the user's here, and one of the two ids may be too.
    restore();
    return fail(fmt::format("could not take the identity of uid {}", uid));
  }
  // Permissions are checked when a file is opened, so the descriptor stays usable after restore.
  // The callback must not depend on root's file rights.
  auto result = open_fn();
  restore();
  return result;
}

std::string not_private(const std::filesystem::path& dir, const struct stat& st, uid_t owner) {
  return fmt::format(
      "its folder {} is not private (mode {:04o}, owner uid {}; expected mode 0700 and owner uid "
      "{})",
      dir.string(), st.st_mode & 07777, st.st_uid, owner);
}

}  // namespace

uid_t helper_invoking_uid() {
  if (const char* v = std::getenv("PKEXEC_UID")) {
    auto uid = parse_decimal(v);
    // The highest uid accepted is 4294967294. The next value is uid_t's -1, which the set-id calls
    // treat as "no id"; it falls through to the real uid, as does text that is no number.
    if (uid && *uid <= static_cast<std::uint64_t>(static_cast<uid_t>(-1) - 1)) {
      return static_cast<uid_t>(*uid);
    }
  }
  return ::getuid();
}

Result<HelperFolder> HelperFolder::open(const fs::path& dir, uid_t owner) {
  auto fd = with_identity_of(owner, [&]() -> Result<int> {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Saved at once, since building the message may change errno.
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return fail(
          fmt::format("its folder {} is not a folder (or is a symbolic link)", dir.string()));
    }
    return fail(fmt::format("its folder {}: {}", dir.string(), os_error_text(err)));
  });
  if (!fd) return fail(fd.error());
  HelperFolder folder(*fd, dir, owner);
  // Checked on the descriptor, not the path, so the answer is about the very folder that later
  // openat calls use.
  struct stat st{};
  if (::fstat(*fd, &st) != 0) return fail(last_os_error());
  if (st.st_uid != owner || (st.st_mode & 0777) != 0700) return fail(not_private(dir, st, owner));
  return folder;
}

HelperFolder::~HelperFolder() = default;

HelperFolder::HelperFolder(HelperFolder&& other) noexcept = default;

// The comparison is on path text alone and resolves no symbolic links. With the folder /run/a, the
// path /run/a/../a/x gives "x", while /run/b/x is refused.
Result<std::string> HelperFolder::name_of(const fs::path& path) const {
  std::string name = path.filename().string();
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent, which means the current folder.
  if (dir.empty()) dir = ".";
  if (name.empty() || name == "." || name == ".." ||
      dir.lexically_normal() != path_.lexically_normal()) {
    return fail(fmt::format("{} is not in the folder {}", path.string(), path_.string()));
  }
  return name;
}

Result<int> HelperFolder::open_file(std::string_view name, int flags) const {
  std::string leaf(name);
  // Relative to the folder's descriptor, so replacing the folder at its path changes nothing.
  // O_NONBLOCK keeps a FIFO from holding up the open before the type check below can refuse it.
  int fd =
      ::openat(fd_.get(), leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  fs::path shown = path_ / leaf;
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return fail(fmt::format("{} is a symbolic link", shown.string()));
    return fail(os_error_text(err));
  }
  UniqueFd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", shown.string()));
  // This open runs with the helper's own rights, so the owner has to be compared explicitly.
  if (st.st_uid != owner_) {
    return fail(
        fmt::format("{} is owned by uid {}, expected uid {}", shown.string(), st.st_uid, owner_));
  }
  // From here the caller must close the descriptor; on the failures above, owned closes it.
  return owned.release();
}

// Removes the name itself, so a symbolic link goes and its target stays. Failure is ignored.
void HelperFolder::remove(std::string_view name) const {
  (void)::unlinkat(fd_.get(), std::string(name).c_str(), 0);
}

Result<UniqueFd> open_as_user(const fs::path& path, uid_t uid) {
  auto opened = with_identity_of(uid, [&]() -> Result<int> {
    // Symbolic links are followed here, unlike in open_file, but with the user's rights.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    return fd;
  });
  if (!opened) return fail(opened.error());
  UniqueFd fd(*opened);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  // A FIFO or a device would block the write or read something that is no image.
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));
  // O_NONBLOCK was only for the open; the caller gets an ordinary blocking descriptor.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(last_os_error());
  }
  return fd;
}

}  // namespace vexmora
