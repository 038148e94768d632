#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vexmora {

// What the user database holds for one account.
struct UserEntry {
  std::string name;
  gid_t gid = 0;
  std::filesystem::path home;
};

// The user database's entry for uid; none when it has none.
std::optional<UserEntry> user_entry(uid_t uid);

}  // namespace vexmora
