#pragma once

// An unprivileged user made with useradd for one test (as root), removed again afterwards.

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vexmora/platform/random.hpp"

namespace vexmora::test::files {

class TestUser {
 public:
  TestUser() : name_("vxt" + random_hex(4)) {
    if (::geteuid() != 0) return;
    std::string cmd = "useradd -M -N -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    if (const struct passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      made_ = true;
    }
  }
  ~TestUser() {
    // A user left behind is named, so that it can be removed by hand.
    if (made_ && std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str()) != 0)
      std::fprintf(stderr, "test user %s was not removed\n", name_.c_str());
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool ok() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

}  // namespace vexmora::test::files
