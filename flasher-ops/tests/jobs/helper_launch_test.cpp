/*
 * Runs the elevated flash end to end against shell scripts that stand in for the helper, pkexec
 * and pkcheck, so no root rights and no real device are needed. The scripts record what they were
 * given, and the tests compare that with the returned outcome or error and with the messages the
 * sink collected. The stop flag is shared by fixture and request, so a test with several runs
 * lowers it between them. The last tests cover the sweep of old provisioning files, the reading of
 * outcomes and the joining of spawned tasks, all without a helper.
 */
#include "vexmora/flasher-ops/jobs/helper_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexmora_test/file_size_limit.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/temp_dir.hpp"

#include "jobs/message_recorder.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test::files::read_text;

// NUL-separated argument records written by the stand-ins below.
const auto read_args = test::files::read_nul_separated;

using test::jobs::describe;

// A stand-in for this executable in helper mode: records its arguments and the provisioning file
// it was given, then plays the scenario written beside it (shell lines using `line`, which appends
// a line to the progress file, `part`, which appends text without a line end, and `nl`).
constexpr const char* kHelperScript = R"sh(#!/bin/sh
rec="$(dirname "$0")"
printf '%s\0' "$@" > "$rec/args"
while [ $# -gt 0 ]; do
  case "$1" in
    --progress-file) progress="$2" ;;
    --provision-file) provision="$2" ;;
  esac
  shift
done
cat "$provision" > "$rec/provision"
stat -c %a "$provision" > "$rec/provision.mode"
line() { printf '%s\n' "$1" >> "$progress"; }
part() { printf '%s' "$1" >> "$progress"; }
nl() { printf '\n' >> "$progress"; }
. "$rec/scenario"
)sh";

// Keeps two directories apart under one temporary root: files_ takes what the launch itself
// creates, so finding it empty after a run proves the cleanup, and record_ holds the helper script
// with its scenario and its records.
class ElevatedLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::files::make_temp_dir("vexmora-launch");
    files_ = root_ / "private";
    record_ = root_ / "record";
    // The mode of a new directory depends on the umask, so the chmod that follows sets owner-only
    // access explicitly.
    fs::create_directory(files_, ec_);
    ::chmod(files_.c_str(), 0700);
    fs::create_directory(record_, ec_);
    // The script finds its scenario through the directory part of $0, so it has to live in record_
    // and be started by its full path.
    helper_ = record_ / "helper";
    test::files::write_executable(helper_, kHelperScript);
    stop_ = std::make_shared<std::atomic<bool>>(false);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces the shell lines the helper sources as its last step. An exit in them therefore sets
  // the helper's own exit status, which is what many cases here vary.
  void scenario(const std::string& body) { std::ofstream(record_ / "scenario") << body; }

  // Builds a fresh request each time, but with the fixture's own stop flag and message list. The
  // sink captures this, so a request must not be used after the fixture is gone.
  ElevatedFlashRequest request() {
    return {.device_path = "/dev/sdz",
            .image_path = "/images/os.img",
            .ready_marker = files_ / "vexmora-image-ready-0123456789abcdef.txt",
            .provision_text = "eyJpbml0X2Zvcm1hdCI6ImZpcnN0LXJ1biJ9",
            .sink = make_sink([this](const FlashJobMessage& m) {
              std::lock_guard lock(mutex_);
              seen_.push_back(describe(m));
            }),
            .stop = stop_};
  }
  // Claims to have root already, which makes the launch start the helper directly instead of
  // looking for pkexec. Tests of the pkexec path replace the elevation member.
  ElevatedLaunchOptions options() {
    return {.helper_program = helper_,
            .elevation = {.running_as_root = true, .search_path = ""},
            .files_dir = files_};
  }
  // Returns a copy taken under the lock, so a caller can walk through it while messages may still
  // arrive.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::error_code ec_;
  fs::path root_, files_, record_, helper_;
  // Shared ownership lets the test and the running flash look at the same flag; a failed run
  // raises it, which the tests check after each result.
  std::shared_ptr<std::atomic<bool>> stop_;
  // Guards seen_, since the sink can be called from the spawned task while the test thread reads.
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Covers a whole good run. The pauses spread the lines over time, and the verify line is first
// written without its end, so a reader that took half a line as complete, or reported it twice,
// would change the message list. Of the four outcome lines the first two are malformed (a bare
// "added", a map with two keys); the third is the first valid one and wins over the later
// "builtIn".
TEST_F(ElevatedLaunchTest, SuccessfulHelperRunReportsProgressAndOutcome) {
  scenario(R"(
line '{"stage":"device","done":0,"total":0}'
line '{"diag":"+2ms opening device /dev/sdz"}'
sleep 0.3
line '{"stage":"write","done":500,"total":0}'
sleep 0.3
part '{"stage":"verify","done":10,"total":10}'
sleep 0.3
nl
line '{"stage":"customize","done":0,"total":0}'
line '{"vexmorad":"added"}'
line '{"vexmorad":{"added":"1.2.3","extra":1}}'
line '{"vexmorad":{"added":"1.2.3"}}'
line '{"vexmorad":"builtIn"}'
line '{"stage":"done"}'
sleep 0.5
exit 0
)");
  auto req = request();
  // Quotes, a command substitution, curly quotes and a line end would all be changed or run if the
  // arguments ever passed through a shell. Comparing them with the recorded arguments shows that
  // they arrive byte for byte.
  req.device_path = "/dev/sd'z $(reboot)";
  req.image_path =
      "/home/o'brien/My \xe2\x80\x98Images\xe2\x80\x99/\xe2\x80\x9cos\xe2\x80\x9d\n1.img";
  int spawned = 0;
  auto opts = options();
  // Wraps the normal thread spawner only to count its use: one run may start exactly one
  // background task.
  opts.spawn = [&spawned, inner = thread_spawn()](std::function<void()> work) {
    ++spawned;
    return inner(std::move(work));
  };

  auto result = run_elevated_flash(req, opts);
  ASSERT_TRUE(result) << result.error();
  // The result is nested: the outer level says whether the flash worked, the inner optional
  // whether the helper reported an outcome. Both must be set before the double dereference below.
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, VexmoradOutcome::added("1.2.3"));
  EXPECT_FALSE(stop_->load());
  EXPECT_EQ(spawned, 1);

  auto args = read_args(record_ / "args");
  // One mode switch and six options with their values: 1 + 2 * 6 = 13. The positions below rely on
  // this order, with the two generated paths at 6 and 8.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_THAT(std::vector(args.begin(), args.begin() + 5),
              ElementsAre("--flash-helper", "--device", req.device_path, "--image",
                          req.image_path.string()));
  EXPECT_EQ(args[5], "--progress-file");
  EXPECT_EQ(args[7], "--provision-file");
  EXPECT_EQ(args[9], "--image-ready-file");
  EXPECT_EQ(args[10], req.ready_marker.string());
  EXPECT_THAT(std::vector(args.begin() + 11, args.end()),
              ElementsAre("--stall-limit", std::to_string(kHelperStallLimit.count())));
  // Both names are made up per run, so only their directory and pattern can be checked: the
  // progress file carries this process's id, and both carry 16 hex digits.
  fs::path progress = args[6], provision = args[8];
  EXPECT_EQ(progress.parent_path(), files_);
  EXPECT_EQ(provision.parent_path(), files_);
  EXPECT_TRUE(std::regex_match(
      progress.filename().string(),
      std::regex(fmt::format("vexmora-flash-progress-{}-[0-9a-f]{{16}}\\.jsonl", ::getpid()))))
      << progress;
  EXPECT_TRUE(std::regex_match(provision.filename().string(),
                               std::regex("vexmora-provision-[0-9a-f]{16}\\.b64")))
      << provision;

  // The helper copied the text and the mode while it ran, because the provisioning file itself is
  // gone by now. Mode 600 keeps its content from other users.
  EXPECT_EQ(read_text(record_ / "provision"), req.provision_text);
  EXPECT_EQ(read_text(record_ / "provision.mode"), "600\n");
  EXPECT_TRUE(fs::is_empty(files_)) << "progress and provisioning files are removed";

  // Each stage gives a mark, but "device" gives no progress message, and "done" leaves no trace at
  // all. A total of 0 shows as 0 percent (500/0), while 10/10 shows as 100.
  EXPECT_THAT(seen(),
              ElementsAre("mark device 0", "diag +2ms opening device /dev/sdz", "mark write 500",
                          "writing 500/0 0 0", "mark verify 10", "verifying 10/10 100 0",
                          "mark customize 0", "customizing 0/0 0 0"));
}

// The exit status decides between success and failure, and the lines only fill in the detail: an
// error line is ignored after exit 0, and an outcome is dropped after a failure. Without a usable
// error line the generic text is returned.
TEST_F(ElevatedLaunchTest, ExitStatusAndLinesDecideTheResult) {
  const std::string generic = "Elevated flash failed (authorization declined or write error)";
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> error;  // none: success
    std::optional<VexmoradOutcome> outcome;
  };
  // The helper's line function prints its argument with %s, so JSON escapes reach the file
  // unchanged. The invalid UTF-8 case calls printf directly, with its text as the format, to turn
  // \377 into a real byte 0xFF; that one byte makes even the good line before it count for
  // nothing.
  const Case cases[] = {
      {"failure with two error lines: the first counts",
       "line '{\"stage\":\"device\",\"done\":0,\"total\":0}'\n"
       "line '{\"error\":\"Failed to open image: No such file or directory (os error 2)\"}'\n"
       "line '{\"error\":\"second\"}'\nexit 1\n",
       "Failed to open image: No such file or directory (os error 2)", std::nullopt},
      {"error text with escapes", "line '{\"error\":\"bad \\\"/dev/sdz\\\" \\\\ x\"}'\nexit 1\n",
       "bad \"/dev/sdz\" \\ x", std::nullopt},
      {"error line without its line end", "part '{\"error\":\"cut short\"}'\nexit 1\n", "cut short",
       std::nullopt},
      {"error member that is no string is no error line",
       "line '{\"error\":5}'\nline '{\"error\":\"real\"}'\nexit 1\n", "real", std::nullopt},
      {"exit 0 after an error line is success", "line '{\"error\":\"ignored\"}'\nexit 0\n",
       std::nullopt, std::nullopt},
      {"usage error without lines", "exit 2\n", generic, std::nullopt},
      {"declined elevation", "exit 126\n", generic, std::nullopt},
      {"failure with only unparsable lines", "line 'garbage'\nline '[1,2]'\nexit 1\n", generic,
       std::nullopt},
      {"outcome of a failed run is dropped",
       "line '{\"vexmorad\":\"builtIn\"}'\nline '{\"error\":\"write to device: EIO\"}'\nexit 1\n",
       "write to device: EIO", std::nullopt},
      {"malformed outcomes only", "line '{\"vexmorad\":null}'\nline '{\"vexmorad\":{}}'\nexit 0\n",
       std::nullopt, std::nullopt},
      {"skipped outcome",
       "line '{\"vexmorad\":{\"skipped\":\"checksum mismatch\"}}'\nline '{\"stage\":\"done\"}'\n"
       "exit 0\n",
       std::nullopt, VexmoradOutcome::skipped("checksum mismatch")},
      {"built-in outcome as a map", "line '{\"vexmorad\":{\"builtIn\":null}}'\nexit 0\n",
       std::nullopt, VexmoradOutcome::built_in()},
      {"invalid UTF-8 makes the file count as empty",
       "printf '{\"vexmorad\":\"builtIn\"}\\n{\"error\":\"\\377\"}\\n' >> \"$progress\"\nexit "
       "1\n",
       generic, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed case before this one has raised the flag, so it has to be lowered before the next
    // run.
    stop_->store(false);
    scenario(c.script);
    auto result = run_elevated_flash(request(), options());
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      // Failure raises the shared flag and success leaves it alone, so others holding it learn
      // that the job is over.
      EXPECT_TRUE(stop_->load());
    } else {
      ASSERT_TRUE(result) << result.error();
      // Compares optionals, so a case without an expected outcome also proves that none was made
      // up from malformed lines.
      EXPECT_EQ(*result, c.outcome);
      EXPECT_FALSE(stop_->load());
    }
    EXPECT_TRUE(fs::is_empty(files_));
  }
}

// Two ways to fail before any helper code runs: the program does not exist, or root is needed and
// pkexec is not on the search path. Both share one message prefix and raise the stop flag.
TEST_F(ElevatedLaunchTest, HelperThatCannotBeStarted) {
  auto opts = options();
  opts.helper_program = record_ / "missing-helper";
  auto missing = run_elevated_flash(request(), opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Failed to launch elevated flasher: No such file or directory (os error 2)");
  EXPECT_TRUE(stop_->load());
  EXPECT_TRUE(fs::is_empty(files_));

  stop_->store(false);
  opts = options();
  // The directory is never created, so the search for pkexec cannot find anything, whatever is
  // installed on the machine.
  opts.elevation = {.running_as_root = false, .search_path = (root_ / "nothing").string()};
  auto no_pkexec = run_elevated_flash(request(), opts);
  ASSERT_FALSE(no_pkexec);
  EXPECT_EQ(no_pkexec.error(),
            "Failed to launch elevated flasher: pkexec was not found on the search path");
  EXPECT_TRUE(stop_->load());
}

TEST_F(ElevatedLaunchTest, WithoutRootTheHelperRunsThroughPkexec) {
  fs::path bin = root_ / "bin";
  fs::create_directory(bin);
  auto write_pkexec = [&](const std::string& body) {
    test::files::write_executable(bin / "pkexec", "#!/bin/sh\n" + body);
  };
  auto opts = options();
  opts.elevation = {.running_as_root = false, .search_path = bin.string()};

  write_pkexec("printf '%s\\0' \"$@\" > \"$0.args\"\nexec \"$@\"\n");
  scenario("line '{\"vexmorad\":\"builtIn\"}'\nexit 0\n");
  auto ok = run_elevated_flash(request(), opts);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, VexmoradOutcome::built_in());
  auto pkexec_args = read_args(bin / "pkexec.args");
  // The helper's path comes first, followed by the same 13 arguments as in a direct start; the
  // helper's own record must match the rest exactly.
  ASSERT_EQ(pkexec_args.size(), 14u);
  EXPECT_EQ(pkexec_args[0], helper_.string());
  EXPECT_EQ(std::vector(pkexec_args.begin() + 1, pkexec_args.end()), read_args(record_ / "args"));
}

// pkexec's own endings reach the user as their cause and the next step, never with a library's
// warning in them; what pkexec printed goes to the job's diagnostics. A "Not authorized" is told
// by what polkit answers for this process afterwards (pkcheck). A helper that ran and failed
// keeps its own text.
TEST_F(ElevatedLaunchTest, PkexecOutcomesReachTheUserAsTheirCause) {
  fs::path bin = root_ / "bin";
  fs::create_directory(bin);
  auto opts = options();
  opts.elevation = {.running_as_root = false, .search_path = bin.string()};
  // The same output and status 127 are used with different pkcheck answers, so only what pkcheck
  // says can tell these cases apart: status 1 means the account is refused, while status 2 or no
  // pkcheck at all is treated as a password that was not accepted.
  const std::string not_authorized =
      "printf 'Error executing command as another user: Not authorized\\n\\nThis incident "
      "has been reported.\\n' >&2\nexit 127\n";
  struct Case {
    const char* what;
    std::string pkexec;  // shell lines
    int pkcheck;         // its status; -1: there is none
    std::string error;
    // True where pkexec itself ended the attempt. The run then has to leave an "authorization"
    // mark; a helper that started and failed must not.
    bool authorization_mark;
  };
  // Status 126 is pkexec's answer to a closed prompt, and 127 covers its other refusals, so for
  // 127 the printed text is searched for the cause. In the case with a warning first, the "**"
  // line is skipped and the final full stop dropped before the text goes into the message; with no
  // text at all, the status is named instead.
  const Case cases[] = {
      {"prompt closed", "exit 126\n", -1, std::string(kPasswordNotAcceptedText), true},
      {"password not accepted", not_authorized, 2, std::string(kPasswordNotAcceptedText), true},
      {"not authorized, polkit cannot be asked", not_authorized, -1,
       std::string(kPasswordNotAcceptedText), true},
      {"account refused outright", not_authorized, 1, std::string(kAccountNotAllowedText), true},
      {"no authentication agent",
       "echo 'Error executing command as another user: No authentication agent found.' >&2\n"
       "exit 127\n",
       -1, std::string(kNoAuthenticationAgentText), true},
      {"no agent and no terminal for pkexec's own",
       "echo \"Error creating textual authentication agent: Error opening current controlling "
       "terminal for the process (\\`/dev/tty'): No such device or address\" >&2\nexit 127\n",
       -1, std::string(kNoAuthenticationAgentText), true},
      {"no polkitd on the bus",
       "printf '\\n** (process:12028): WARNING **: 14:34:15.167: Error enumerating actions: "
       "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
       "org.freedesktop.PolicyKit1 was not provided by any .service files\\nError checking for "
       "authorization com.vexmora.flasher.write-card: GDBus.Error:org.freedesktop.DBus.Error."
       "ServiceUnknown: The name org.freedesktop.PolicyKit1 was not provided by any .service "
       "files\\n' >&2\nexit 127\n",
       -1, std::string(kNoPolkitText), true},
      {"no system bus",
       "echo 'Error getting authority: Error initializing authority: Could not connect: No such "
       "file or directory' >&2\nexit 127\n",
       -1, std::string(kNoPolkitText), true},
      {"another reason, after a warning",
       "printf '** (pkexec:7): WARNING **: 10:00:00.000: something internal\\nCannot run "
       "program x: No such file or directory.\\n' >&2\nexit 127\n",
       -1,
       fmt::format(fmt::runtime(kAuthorizationFailedText),
                   "Cannot run program x: No such file or directory"),
       true},
      {"refused without a word", "exit 127\n", -1,
       fmt::format(fmt::runtime(kAuthorizationFailedText), "pkexec ended with status 127"), true},
      {"the helper ran and failed", "exec \"$@\"\n", -1,
       "Failed to open image: Permission denied (os error 13)", false},
  };
  scenario(
      "line '{\"error\":\"Failed to open image: Permission denied (os error 13)\"}'\n"
      "exit 1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::files::write_executable(bin / "pkexec", "#!/bin/sh\n" + c.pkexec);
    // Clears what an earlier case left behind; otherwise a case with pkcheck -1 would still find
    // the old script and be answered by it. Removing a file that is not there is no error.
    fs::remove(bin / "pkcheck");
    fs::remove(bin / "pkaction");
    if (c.pkcheck >= 0) {
      test::files::write_executable(bin / "pkaction", "#!/bin/sh\nexit 0\n");
      test::files::write_executable(
          bin / "pkcheck",
          fmt::format("#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$0.args\"\nexit {}\n", c.pkcheck));
    }
    stop_->store(false);
    {
      // Messages pile up in the fixture across cases, and the counts below are meant for one run
      // only.
      std::lock_guard lock(mutex_);
      seen_.clear();
    }
    auto result = run_elevated_flash(request(), opts);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // "**" opens the warning lines of the library, so finding it would mean that raw output
    // reached the user.
    EXPECT_EQ(result.error().find("**"), std::string::npos);
    EXPECT_TRUE(stop_->load());
    auto marks = seen();
    EXPECT_EQ(std::count(marks.begin(), marks.end(), "mark authorization 0"),
              c.authorization_mark ? 1 : 0);
    bool told = std::any_of(marks.begin(), marks.end(),
                            [](const std::string& m) { return m.starts_with("diag pkexec: "); });
    // A diagnostic is expected exactly when pkexec failed by itself and its script wrote to
    // standard error, which the ">&2" in its text shows. The closed prompt and the silent refusal
    // therefore have none.
    EXPECT_EQ(told, c.authorization_mark && c.pkexec.find(">&2") != std::string::npos);
    if (c.pkcheck >= 0) {
      // This process, under pkexec's own action: pkaction names no exec.path for the helper.
      EXPECT_EQ(read_args(bin / "pkcheck.args"),
                (std::vector<std::string>{"--action-id", "org.freedesktop.policykit.exec",
                                          "--process", std::to_string(::getpid())}));
    }
    EXPECT_TRUE(fs::is_empty(files_));
  }
}

// The text of 4096 bytes cannot fit under the limit of 100, so writing the provisioning file fails
// with error 27 before the helper is started. The run must still end its background reader and
// remove both files.
TEST_F(ElevatedLaunchTest, ProvisioningFileThatCannotBeWrittenEndsTheTail) {
  auto req = request();
  req.provision_text = std::string(4096, 'A');
  auto result =
      test::files::with_file_size_limit(100, [&] { return run_elevated_flash(req, options()); });

  ASSERT_FALSE(result);
  EXPECT_TRUE(std::regex_match(
      result.error(),
      std::regex("Failed to write " + files_.string() +
                 "/vexmora-provision-[0-9a-f]{16}\\.b64: File too large \\(os error 27\\)")))
      << result.error();
  // Unlike a failed launch or a failed helper, this early error leaves the flag down.
  EXPECT_FALSE(stop_->load());
  EXPECT_FALSE(fs::exists(record_ / "args")) << "the helper must not start";
  EXPECT_TRUE(fs::is_empty(files_)) << "no secret and no progress file stay behind";
  // The tail has ended: nothing reaches the sink afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THAT(seen(), IsEmpty());
}

// A file goes only if its name begins with the full prefix and it is more than 3600 seconds old.
// The bare prefix at 3700 s is removed, and 600 s is too young; the names that lack a letter, have
// text in front or belong to progress files stay despite their 7200 s.
TEST(SweepStaleProvisionFiles, RemovesOnlyProvisioningFilesOlderThanAnHour) {
  test::files::TempDir tmp("vexmora-sweep");
  const fs::path& dir = tmp.path();
  // Creates the file and then sets both its access and modification time back by the given age. A
  // negative age moves them into the future: -3600 * 24 gives a file dated one day ahead, which
  // the sweep has to keep.
  auto make = [&](const std::string& name, long age_seconds) {
    std::ofstream(dir / name) << "x";
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age_seconds;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0);
  };
  make("vexmora-provision-", 3700);
  make("vexmora-provision-0011223344556677.b64", 7200);
  make("vexmora-provision-8899aabbccddeeff.b64", 600);
  make("vexmora-provision-future.b64", -3600 * 24);
  make("vexmora-provisio", 7200);
  make("vexmora-flash-progress-1-00.jsonl", 7200);
  make("other-vexmora-provision-x", 7200);

  sweep_stale_provision_files(dir);

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"vexmora-provision-8899aabbccddeeff.b64",
                                         "vexmora-provision-future.b64", "vexmora-provisio",
                                         "vexmora-flash-progress-1-00.jsonl",
                                         "other-vexmora-provision-x"}));
  sweep_stale_provision_files(dir / "missing");  // nothing to list: nothing happens
}

// An outcome is either the plain string "builtIn" or a map with exactly one key. "added" and
// "skipped" need a string as their value, and "builtIn" as a key takes only null.
TEST(ReadHelperVexmoradOutcome, FollowsTheOutcomeReadingRules) {
  EXPECT_EQ(*read_helper_vexmorad_outcome(json::Value("builtIn")), VexmoradOutcome::built_in());
  EXPECT_EQ(*read_helper_vexmorad_outcome(*json::parse(R"({"added":"1.4.0"})")),
            VexmoradOutcome::added("1.4.0"));
  EXPECT_EQ(*read_helper_vexmorad_outcome(*json::parse(R"({"skipped":"no match"})")),
            VexmoradOutcome::skipped("no match"));
  EXPECT_EQ(*read_helper_vexmorad_outcome(*json::parse(R"({"builtIn":null})")),
            VexmoradOutcome::built_in());
  // The texts are compared in full, so any rewording of them has to be made here too. "BuiltIn"
  // shows that names are case-sensitive, and a bare "added" fails because its value is missing.
  const std::pair<const char*, const char*> bad[] = {
      {R"("added")", "invalid type: unit variant, expected newtype variant"},
      {"null", "invalid type: null, expected string or map"},
      {R"("BuiltIn")", "unknown variant `BuiltIn`, expected one of `added`, `builtIn`, `skipped`"},
      {R"({"added":5})", "invalid type: integer `5`, expected a string"},
      {R"({"builtIn":"x"})", "invalid type: string \"x\", expected unit"},
      {R"({"added":"1","skipped":"2"})", "invalid value: map, expected map with a single key"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [text, error] : bad) {
    auto r = read_helper_vexmorad_outcome(*json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// The spawner returns a callable that waits for its task and hands back the result, so a panic on
// the other thread becomes an error value for whoever joins instead of being lost.
TEST(ThreadSpawn, JoinReportsAPanicOfTheTask) {
  auto spawn = thread_spawn();
  std::atomic<int> ran = 0;
  auto ok = spawn([&] { ++ran; });
  EXPECT_TRUE(ok());
  auto panicked = spawn([] { panic("tail went wrong"); });
  auto r = panicked();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tail went wrong");
  EXPECT_TRUE(ok()) << "joining twice is harmless";
  {
    // Never joined by hand: the callable waits when it is destroyed at the end of this block.
    // Without that the count below could still be 1, and the task could use the captured counter
    // after the test had ended.
    auto dropped = spawn([&] { ++ran; });
  }  // dropping the join waits for the task
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace vexmora
