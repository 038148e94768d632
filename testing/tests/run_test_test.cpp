// testing/run-test, the launcher of every test: a test that skipped for want of root runs once
// more through sudo when the suite allows it, and only then. Stand-ins for `id` and `sudo` on
// PATH make the caller a user whatever runs this test.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vexmora_test/files.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora::test::files {
namespace {

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    write_executable(dir_ / "id", "#!/bin/sh\n[ \"$1\" = -u ] && echo 1000 || echo someone\n");
    // Records its arguments; "refuse" in the folder makes it refuse as sudo -n does.
    write_executable(dir_ / "sudo", fmt::format(R"(#!/bin/sh
[ -e '{0}/refuse' ] && {{ echo 'sudo: a password is required' >&2; exit 1; }}
[ "$2" = true ] && exit 0
echo "$*" >> '{0}/sudo.log'
while [ "$1" != -- ]; do shift; done
shift
exec env AS_ROOT=1 "$@"
)",
                                                dir_.path().string()));
  }

  // run-test on a test that skips for want of root (with `skip_status`) unless AS_ROOT is set,
  // and then ends with `root_status`.
  shell::Run launch(const std::string& env, int skip_status = 0, int root_status = 0) {
    write_executable(dir_ / "the-test", fmt::format(R"(#!/bin/sh
if [ "$AS_ROOT" = 1 ]; then echo "ran as root with $1"; exit {1}; fi
echo "needs root: loop devices"
exit {0}
)",
                                                    skip_status, root_status));
    return shell::run(fmt::format("env -u VEXMORA_TEST_SUDO PATH={}:\"$PATH\" {} {} {} --x",
                                  dir_.path().string(), env, VEXMORA_RUN_TEST,
                                  (dir_ / "the-test").string()));
  }

  TempDir dir_{"vexmora-run-test"};
};

TEST_F(RunTest, ASkipForRootRunsAgainThroughSudoWhenTheSuiteSaysSo) {
  for (int skip_status : {0, 77}) {
    SCOPED_TRACE(skip_status);
    std::filesystem::remove(dir_ / "sudo.log");
    auto r = launch("VEXMORA_TEST_SUDO=1", skip_status, 3);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output,
              "run-test: needs root: loop devices, so it runs again as root through sudo\n"
              "ran as root with --x\n");
    EXPECT_EQ(read_text(dir_ / "sudo.log"),
              "-n --preserve-env -H -- env -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS -u "
              "XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u TMPDIR " +
                  (dir_ / "the-test").string() + " --x\n");
  }
}

TEST_F(RunTest, OtherwiseTheSkipStandsWithItsReason) {
  auto r = launch("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output,
            "needs root: loop devices\n"
            "run-test: skipped as someone; scripts/test runs such tests as root through sudo\n");

  write_text(dir_ / "refuse", "");
  r = launch("VEXMORA_TEST_SUDO=1", 77);
  EXPECT_EQ(r.status, 77);
  EXPECT_EQ(r.output,
            "needs root: loop devices\n"
            "run-test: skipped: sudo -n refused to run it as root: sudo: a password is required\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sudo.log"));
}

TEST_F(RunTest, AFailureOrAPassIsLeftAsItIs) {
  // A test that failed after saying it needs root has failed: it is not run again.
  auto r = launch("VEXMORA_TEST_SUDO=1", 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "needs root: loop devices\n");
  r = shell::run(fmt::format("VEXMORA_TEST_SUDO=1 PATH={}:\"$PATH\" {} sh -c 'echo fine; exit 0'",
                             dir_.path().string(), VEXMORA_RUN_TEST));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "fine\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sudo.log"));
}

}  // namespace
}  // namespace vexmora::test::files
