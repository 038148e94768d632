#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexmora/flasher-ops/jobs/helper.hpp"
#include "vexmora/flasher-ops/jobs/helper_launch.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace {

using namespace vexmora;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kDtd = "/usr/share/polkit-1/policyconfig-1.dtd";

// Both streams of the command, with a last line telling that it failed.
std::string output_of(const std::string& command) {
  auto r = test::shell::run(command);
  return r.status == 0 ? r.output : r.output + "\n(failed)";
}

std::string xpath(const fs::path& file, const std::string& expr) {
  std::string out = output_of(fmt::format("xmllint --xpath '{}' '{}'", expr, file.string()));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The action as `cmake --install` puts it: valid against polkit's DTD, naming what the launch
// runs through pkexec and the first argument it runs it with, so that the kept authorization
// covers the helper and nothing else the executable could be asked to do.
TEST(PolkitAction, InstalledFileIsValidAndNamesTheInstalledExecutable) {
  test::files::TempDir root;
  std::string installed = output_of(fmt::format("DESTDIR='{}' cmake --install '{}' >/dev/null",
                                                root.path().string(), VEXMORA_BINARY_DIR));
  ASSERT_EQ(installed, "");
  fs::path prefix_bin = fs::path(VEXMORA_INSTALLED_EXECUTABLE).parent_path();
  fs::path policy = root.path() / fs::path(prefix_bin.parent_path()).relative_path() /
                    "share/polkit-1/actions/com.vexmora.flasher.policy";
  ASSERT_TRUE(fs::exists(policy)) << policy;
  EXPECT_TRUE(fs::exists(root.path() / fs::path(VEXMORA_INSTALLED_EXECUTABLE).relative_path()));
  EXPECT_EQ(test::files::read_text(policy), test::files::read_text(VEXMORA_POLKIT_ACTION));

  if (!fs::exists(kDtd)) GTEST_SKIP() << kDtd << " missing (package polkitd)";
  EXPECT_EQ(output_of(fmt::format("xmllint --noout --dtdvalid '{}' '{}'", kDtd, policy.string())),
            "");
  const std::string action = "/policyconfig/action[@id=\"com.vexmora.flasher.write-card\"]";
  EXPECT_EQ(xpath(policy,
                  "string(" + action + "/annotate[@key=\"org.freedesktop.policykit.exec.path\"])"),
            VEXMORA_INSTALLED_EXECUTABLE);
  const auto launched = flash_helper_arguments("/dev/sdz", "a.img", "p", "q", "r");
  ASSERT_FALSE(launched.empty());
  EXPECT_EQ(launched.front(), kFlashHelperSwitch);
  EXPECT_EQ(xpath(policy,
                  "string(" + action + "/annotate[@key=\"org.freedesktop.policykit.exec.argv1\"])"),
            kFlashHelperSwitch);
  EXPECT_EQ(xpath(policy, "count(" + action + "/annotate)"), "2");
  EXPECT_THAT(xpath(policy, "string(" + action + "/message)"),
              HasSubstr("is about to write an SD card"));
  for (const char* when : {"allow_any", "allow_inactive", "allow_active"}) {
    EXPECT_EQ(xpath(policy, fmt::format("string({}/defaults/{})", action, when)), "auth_admin_keep")
        << when;
  }
}

}  // namespace
