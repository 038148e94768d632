/*
 * Runs the flash helper against throwaway files and loop devices and checks its exit status, its
 * progress lines and the bytes left on the card. The pure parts (switch lookup, stall limit, line
 * format) are called directly; a whole run goes through run_child, which forks, captures both
 * outputs in files and lets the test act as the application meanwhile, for instance by writing the
 * ready marker. Inside that child the helper is either called as a function or executed as the
 * built program. Afterwards the progress file is cut into lines, normalised by shape or reduced by
 * error_of, and compared. Tests that need loop devices or a second user use fixtures that require
 * root and fill a new disk and card image for each test.
 */
#include "vexmora/flasher-ops/jobs/helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/helper_internal.hpp"
#include "slow_writes.hpp"
#include "vexmora/base/base64.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/loop_device.hpp"
#include "vexmora_test/loop_switch.hpp"
#include "vexmora_test/root.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/stuck_fuse.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/test_user.hpp"
#include "vexmora_test/tools.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::files::LoopDevice;
using test::files::read_text;
using test::files::TempDir;
using test::files::write_text;

using test::shell::output_of;

// Returns fewer bytes than asked when the file ends early, and an empty string when it can't be
// opened or the offset lies past its end. A comparison with a full-length string then fails
// instead of matching the zeros the buffer starts with.
std::string read_range(const fs::path& p, std::uint64_t offset, std::size_t length) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(length, '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Splits at newlines without keeping them. A closing newline adds no empty last line and an
// unfinished last line is kept: "a\n\nb" gives "a", "" and "b". Empty text gives no lines, so
// callers that take front() or back() rely on there being some output.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The largest figure the write lines have reported so far.
std::uint64_t written_so_far(const std::string& progress) {
  // Compiled once, because a test polls this every few milliseconds while the helper is still
  // writing. The comma after the digits matters for that: a line caught half written, cut inside
  // its number, does not match and can't be taken for a smaller figure.
  static const std::regex write_line(R"(\{"stage":"write","done":([0-9]+),)");
  std::uint64_t most = 0;
  for (const auto& l : lines_of(progress)) {
    std::smatch m;
    if (std::regex_search(l, m, write_line))
      most = std::max<std::uint64_t>(most, std::stoull(m[1].str()));
  }
  // Zero until the first write line has appeared, so a polling loop simply goes on waiting.
  return most;
}

// Milliseconds vary; runs of write and verify lines depend on the machine's speed, and so does
// whether the engine's closing call of a phase repeats the line its interval just gave.
std::vector<std::string> shape(const std::vector<std::string>& lines) {
  // Matches just the elapsed time that opens a diag text, so "+1512ms image ready" and "+3ms image
  // ready" both become "+Nms image ready". Other numbers, such as sizes, stay exact and are
  // compared.
  static const std::regex ms(R"(\+[0-9]+ms )");
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string s = std::regex_replace(l, ms, "+Nms ");
    // Repeats are dropped for stage lines alone. A diag or error line given twice stays twice and
    // makes the comparison fail.
    if (!out.empty() && s == out.back() && s.starts_with(R"({"stage":)")) continue;
    // Works on a run of differing write lines. With done values 1, 9 and 48 MiB, the first two are
    // pushed; when the third comes, the last two kept are both write lines, so the 9 is popped and
    // 1 and 48 remain. The start and the end of a phase are thus checked and the number of steps
    // between is not.
    if (!out.empty() && s.starts_with(R"({"stage":"write")") &&
        out.back().starts_with(R"({"stage":"write")") && s != out.back()) {
      // Keep the first and the latest of a run.
      if (out.size() >= 2 && out[out.size() - 2].starts_with(R"({"stage":"write")")) out.pop_back();
    }
    if (!out.empty() && s.starts_with(R"({"stage":"verify")") &&
        out.back().starts_with(R"({"stage":"verify")") && s != out.back()) {
      // The line before the last must be a verify line as well. For the second verify line it is
      // still the last write line, so nothing is popped and the first verify line survives.
      if (out.size() >= 2 && out[out.size() - 2].starts_with(R"({"stage":"verify")"))
        out.pop_back();
    }
    out.push_back(s);
  }
  return out;
}

// What is left of a finished child. The status stays -1 when the fork fails or the child dies from
// a signal, which no test takes for one of the helper's exit codes 0, 1 and 2.
struct HelperRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A null pkexec_uid means the variable is removed for the child, not that it is inherited.
struct ChildEnv {
  const char* pkexec_uid = nullptr;
};

// Runs `child` in a child process with standard output and error captured, and `meanwhile` in
// this process while it runs. No thread may be started before the fork: a thread caught starting
// up can leave an allocator lock held in the child.
HelperRun run_child(const std::function<int()>& child,
                    const std::function<void()>& meanwhile = {}) {
  // Plain files take the output rather than pipes. The child can't block on a full pipe while this
  // process is busy in `meanwhile`, and nothing has to be drained before the wait.
  TempDir io;
  fs::path out = io / "stdout", err = io / "stderr";
  // Text still buffered here would be copied into the child by the fork and flushed a second time
  // into its captured output.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    int status = child();
    // _exit does not flush stdio, so this must come first or buffered output would be lost. _exit
    // is used because the child holds copies of the test's fixtures; a normal return or exit could
    // run cleanup that belongs to the parent.
    std::fflush(nullptr);
    ::_exit(status);
  }
  HelperRun r;
  // Runs in this process before the wait, so it has to come to an end by itself: the child is
  // reaped only afterwards. It is skipped when the fork failed.
  if (pid > 0 && meanwhile) meanwhile();
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

// The helper in a child process of its own, as the application starts it.
HelperRun run_helper(const std::vector<std::string>& args, const HelperOptions& options = {},
                     ChildEnv env = {}, const std::function<void()>& meanwhile = {}) {
  // The environment is changed after the fork, so the test process and later tests keep theirs.
  // Unsetting the variable matters when the tests themselves were started through pkexec.
  return run_child(
      [&] {
        if (env.pkexec_uid) {
          ::setenv("PKEXEC_UID", env.pkexec_uid, 1);
        } else {
          ::unsetenv("PKEXEC_UID");
        }
        return run_flash_helper(args, options);
      },
      meanwhile);
}

// An image of random bytes with an MBR and a FAT32 boot partition at 1 MiB holding a file and
// the kernel command line.
struct CardImage {
  // The layout that the tests calculate with: 1 MiB holding the MBR, the boot partition from 1 to
  // 41 MiB, then 7 MiB of random bytes up to 48 MiB. The commands below repeat it in their own
  // units: 2048 and 81920 sectors of 512 bytes for the start and size, and 40960 blocks of 1 KiB
  // for the file system. All of these must be changed together.
  static constexpr std::uint64_t kSize = 48 << 20;
  static constexpr std::uint64_t kBootStart = 1 << 20;
  static constexpr std::uint64_t kBootSize = 40 << 20;

  explicit CardImage(const fs::path& path) : path(path) {
    // The commands are chained with &&, so "ok" is printed only if every one succeeded; the
    // fixtures assert on the flag in SetUp. The "@@1M" after the image name makes mtools work on
    // the partition at that offset, without a mount.
    ok = output_of(fmt::format(
             "head -c {1} /dev/urandom > '{0}' && "
             "printf 'label: dos\\nstart=2048, size=81920, type=c, bootable\\n' | "
             "{2} -q '{0}' >/dev/null 2>&1 && "
             "{3} -F 32 -n BOOT --offset 2048 '{0}' 40960 >/dev/null 2>&1 && "
             "echo hello > '{0}.txt' && mcopy -i '{0}@@1M' '{0}.txt' ::/hello.txt && "
             "echo 'console=serial0,115200 root=/dev/mmcblk0p2 rootwait' > '{0}.txt' && "
             "mcopy -i '{0}@@1M' '{0}.txt' ::/cmdline.txt && rm '{0}.txt' && "
             "echo ok",
             path.string(), kSize, test::tools::find("sfdisk"), test::tools::find("mkfs.vfat"))) ==
         "ok";
  }

  fs::path path;
  bool ok = false;
};

// Something other than zeros at the start of a card.
void put_junk(const fs::path& disk) {
  // Opening for both reading and writing keeps the rest of the file and its size; opening for
  // writing alone would truncate the disk. Tests read these 16 bytes back to tell a card that was
  // left alone from one whose start was cleared to zeros.
  std::fstream f(disk, std::ios::binary | std::ios::in | std::ios::out);
  f.write("JUNKJUNKJUNKJUNK", 16);
}

std::string b64(std::string_view text) {
  return base64_encode(text);
}

// These 27 bytes encode to 36 Base64 characters without padding. The test of missing padding
// counts on that and adds two spaces to get a text that ends in one "=".
const std::string kConfig = R"({"init_format":"first-run"})";

// A private folder as the application makes it, with the provisioning file in it.
struct FlashFiles {
  // Must stay the first member: the paths below are built from it in declaration order. The marker
  // is just a path at first; a test that wants the helper to go on writes it.
  TempDir dir;
  fs::path progress = dir / "vexmora-flash-progress-1.jsonl";
  fs::path provision = dir / "vexmora-provision-1.b64";
  fs::path marker = dir / "ready";

  // The progress file is made here because the helper opens an existing one and refuses to run
  // when it is missing.
  explicit FlashFiles(std::string_view provision_text = b64(kConfig)) {
    write_text(progress, "");
    write_text(provision, provision_text);
  }

  // Gives the full argument vector with the program name first, as run_helper and run_program
  // expect it. With the marker switch present but no marker written, the helper waits; without the
  // switch it goes straight on to the image.
  std::vector<std::string> args(const std::string& device, const fs::path& image,
                                bool with_marker = true) const {
    std::vector<std::string> a = {"/usr/bin/vexmora-flasher",
                                  "--flash-helper",
                                  "--device",
                                  device,
                                  "--image",
                                  image.string(),
                                  "--progress-file",
                                  progress.string(),
                                  "--provision-file",
                                  provision.string()};
    if (with_marker) {
      a.push_back("--image-ready-file");
      a.push_back(marker.string());
    }
    return a;
  }
};

// Takes the last line and insists on an object whose sole member is "error". Otherwise it returns
// a text in angle brackets that equals no expected message, so a run that ended in a stage line
// fails the comparison instead of throwing.
std::string error_of(const std::string& progress) {
  auto lines = lines_of(progress);
  if (lines.empty()) return "<no lines>";
  // The false turns parse exceptions off: broken JSON gives a discarded value, which is not an
  // object and falls into the next check.
  auto v = nlohmann::json::parse(lines.back(), nullptr, false);
  if (!v.is_object() || !v.contains("error") || v.size() != 1) return "<not an error line>";
  return v["error"].get<std::string>();
}

TEST(HelperSwitches, LookupRule) {
  using Args = std::vector<std::string>;
  const Args full = {"prog",  "--flash-helper",  "--device", "/dev/sdb",         "--image",
                     "a.img", "--progress-file", "p",        "--provision-file", "q"};
  auto s = read_helper_switches(full);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->device, "/dev/sdb");
  EXPECT_EQ(s->image, "a.img");
  EXPECT_EQ(s->progress_file, "p");
  EXPECT_EQ(s->provision_file, "q");
  EXPECT_FALSE(s->image_ready_file);
  EXPECT_FALSE(s->no_verify);

  // Order and repetition are free; the first occurrence wins and its value is the next
  // argument, whatever it looks like.
  auto t = read_helper_switches(Args{"--no-verify", "--image", "--device", "--device", "x",
                                     "--progress-file", "p", "--provision-file", "q",
                                     "--image-ready-file", "m", "--image", "b.img", "--device"});
  ASSERT_TRUE(t);
  // The arguments after "--no-verify" are "--image", "--device", "--device", "x". The image is
  // what follows the first "--image", so "--device". The first "--device" is that same argument,
  // and what follows it is the second "--device", so "x" is never reached. The later "--image
  // b.img" is ignored too.
  EXPECT_EQ(t->image, "--device");
  EXPECT_EQ(t->device, "--device");
  EXPECT_EQ(t->image_ready_file, "m");
  EXPECT_TRUE(t->no_verify);

  // A required switch absent, or last, is missing.
  for (const char* drop : {"--device", "--image", "--progress-file", "--provision-file"}) {
    Args a;
    for (std::size_t i = 0; i < full.size(); ++i) {
      // Leaves out the switch together with its value. The same switch is then added at the end,
      // where nothing follows it, to cover the second way of being missing.
      if (full[i] == drop) {
        ++i;
        continue;
      }
      a.push_back(full[i]);
    }
    EXPECT_FALSE(read_helper_switches(a)) << drop;
    a.push_back(drop);
    EXPECT_FALSE(read_helper_switches(a)) << drop << " last";
  }
  // The marker switch is optional, so standing last without a value makes it count as absent and
  // does not refuse the whole command line.
  Args marker_last = full;
  marker_last.push_back("--image-ready-file");
  EXPECT_FALSE(read_helper_switches(marker_last)->image_ready_file);
}

TEST(HelperSwitches, StallLimitIsWholeSecondsUpToAnHour) {
  EXPECT_EQ(read_stall_limit("1"), std::chrono::seconds(1));
  EXPECT_EQ(read_stall_limit("3600"), std::chrono::seconds(3600));
  // The last entry is 2^64 + 1. Arithmetic that wraps at 64 bits would turn it into 1, a value
  // within the range, so it shows that overflow is noticed.
  for (const char* bad : {"0", "3601", "", "2s", "-1", " 5", "18446744073709551617"}) {
    auto r = read_stall_limit(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), fmt::format("Invalid stall limit \"{}\": expected whole seconds from 1 "
                                     "to 3600",
                                     bad));
  }
  // The lookup hands the limit on as text, and turning it into seconds is left to
  // read_stall_limit, which also words the error.
  const std::vector<std::string> args = {"--device",        "d", "--image",          "i",
                                         "--progress-file", "p", "--provision-file", "q",
                                         "--stall-limit",   "7"};
  EXPECT_EQ(read_helper_switches(args)->stall_limit, "7");
  // The first eight arguments are the four required pairs, so the view ends just before
  // "--stall-limit".
  EXPECT_FALSE(read_helper_switches(std::span(args).first(8))->stall_limit);
}

TEST(HelperLines, StageAndErrorLinesAreTheirExactJson) {
  EXPECT_EQ(stage_line(0, 1048576, 3145728), R"({"stage":"write","done":1048576,"total":3145728})");
  // The largest 64-bit value must come out in full digits; a signed type or a double on the way
  // would change it.
  EXPECT_EQ(stage_line(1, 0, 18446744073709551615u),
            R"({"stage":"verify","done":0,"total":18446744073709551615})");
  EXPECT_EQ(stage_line(2, 0, 0), R"({"stage":"customize","done":0,"total":0})");
  // Phases 0, 1 and 2 have names. Any line for another number would be one that the reader doesn't
  // know, so there is none.
  EXPECT_FALSE(stage_line(3, 0, 0));

  TempDir dir;
  fs::path file = dir / "progress";
  // Stands in for standard output: every line goes to the progress file and to this stream, and
  // the end of the test compares the two.
  std::FILE* out = std::tmpfile();
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  // The clock is said to have started 1.5 seconds ago, so the diag line written at once reads
  // between +1500ms and +1599ms. The pattern below accepts exactly that range, which leaves 100 ms
  // for a slow machine.
  HelperProgressFile p(fd.get(), HelperProgressFile::Clock::now() - 1500ms, out);
  p.write_error_line("Invalid physical drive id: \\\\.\\Physical\"Drive\"\n\x01");
  p.write_diag_line("opening device /dev/\"x\"");
  p.write_outcome_line(VexmoradOutcome::added("1.4.2"));
  p.write_outcome_line(VexmoradOutcome::built_in());
  p.write_done_line();
  // Caller text stays the same text, but nothing in the line is a shell's business.
  p.write_error_line("Failed to read provision file: /tmp/$(touch x)`id`/p is a symbolic link");
  fd.reset();

  auto lines = lines_of(read_text(file));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], R"({"error":"Invalid physical drive id: \\\\.\\Physical\"Drive\"\n\u0001"})");
  EXPECT_EQ(nlohmann::json::parse(lines[0])["error"],
            "Invalid physical drive id: \\\\.\\Physical\"Drive\"\n\x01");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\{"diag":"\+15[0-9][0-9]ms opening )"
                                                    R"(device /dev/\\"x\\""\})")))
      << lines[1];
  EXPECT_EQ(lines[2], R"({"vexmorad":{"added":"1.4.2"}})");
  EXPECT_EQ(lines[3], R"({"vexmorad":"builtIn"})");
  EXPECT_EQ(lines[4], R"({"stage":"done"})");
  EXPECT_EQ(lines[5],
            R"({"error":"Failed to read provision file: /tmp/\u0024(touch x)\u0060id\u0060)"
            R"(/p is a symbolic link"})");
  EXPECT_EQ(nlohmann::json::parse(lines[5])["error"],
            "Failed to read provision file: /tmp/$(touch x)`id`/p is a symbolic link");

  // The same lines on the output.
  std::fflush(out);
  std::string printed;
  // The output is read back through the descriptor, not the stream, so the descriptor itself has
  // to be set to the start. The flush before it is needed because the lines may still sit in the
  // stream's buffer.
  EXPECT_EQ(::lseek(::fileno(out), 0, SEEK_SET), 0);
  EXPECT_TRUE(read_to_end(::fileno(out), printed));
  std::fclose(out);
  EXPECT_EQ(printed, read_text(file));
}

TEST(FlashHelper, AMissingSwitchIsExitTwoWithTheUsageLine) {
  TempDir dir;
  write_text(dir / "p", "");
  // The first case lacks "--provision-file", the second has it without a value, and the third has
  // no required switch at all.
  std::vector<std::vector<std::string>> cases = {
      {"prog", "--flash-helper", "--device", "/dev/loop9", "--image", "a.img", "--progress-file",
       (dir / "p").string()},
      {"prog", "--flash-helper", "--device", "/dev/loop9", "--image", "a.img", "--progress-file",
       (dir / "p").string(), "--provision-file"},
      {"prog", "--flash-helper"},
  };
  for (const auto& args : cases) {
    auto r = run_helper(args);
    EXPECT_EQ(r.status, 2);
    // Usage errors have their own status, 2, and go to standard error, while refusals end with 1
    // and are reported as JSON on standard output.
    EXPECT_EQ(r.err, std::string(kHelperUsageText) + "\n");
    EXPECT_EQ(r.out, "");
    // The file is named correctly in two of the cases and still gets no line, because the command
    // line is judged as a whole before anything is opened.
    EXPECT_EQ(read_text(dir / "p"), "") << "the progress file stays untouched";
  }
}

// Every file but the device lies in one private folder and is opened through it. Refusals come
// before anything is read or written: the progress file's own refusal goes to the output only.
TEST(FlashHelper, RefusesFilesOutsideThePrivateFolder) {
  VEXMORA_NEEDS_ROOT("files of another user (chown), checked as the helper runs: as root");
  TempDir elsewhere;
  write_text(elsewhere / "victim", "keep\n");
  // The name holds two shell commands. The path ends up in the error message, and the loop below
  // checks that no dollar sign reaches the output.
  const std::string shell_path = (elsewhere / "$(touch pwned)`touch pwned2`").string();
  // One way to break a good set of files. `arrange` may change the files, the arguments or both
  // just before the run. `in_progress_file` is false where the progress file itself is refused,
  // since the line then has just the output to go to.
  struct Case {
    std::string what;
    std::function<void(FlashFiles&, std::vector<std::string>&)> arrange;
    std::string error;  // regular expression
    bool in_progress_file;
    // True means that the provisioning file in the private folder is still there afterwards: these
    // refusals come before it is read and deleted. The one false case is the one that removed the
    // file itself.
    bool provision_kept = true;
  };
  // Replaces the argument after the named switch, and does nothing if the switch is not there.
  auto set = [](std::vector<std::string>& args, const char* name, const std::string& value) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == name) args[i + 1] = value;
    }
  };
  const std::vector<Case> cases = {
      {"progress file missing", [](FlashFiles& f, auto&) { fs::remove(f.progress); },
       "Failed to open progress file: No such file or directory \\(os error 2\\)", false},
      {"progress file is a link",
       [&](FlashFiles& f, auto&) {
         fs::remove(f.progress);
         fs::create_symlink(elsewhere / "victim", f.progress);
       },
       "Failed to open progress file: .*/vexmora-flash-progress-1.jsonl is a symbolic link", false},
      {"progress file of another user",
       [](FlashFiles& f, auto&) { EXPECT_EQ(::chown(f.progress.c_str(), 4242, 4242), 0); },
       "Failed to open progress file: .* is owned by uid 4242, expected uid 0", false},
      {"folder that others may enter",
       [](FlashFiles& f, auto&) { fs::permissions(f.dir.path(), fs::perms::all); },
       "Failed to open progress file: its folder .* is not private \\(mode 0777, owner uid 0; "
       "expected mode 0700 and owner uid 0\\)",
       false},
      {"folder is a link",
       [&](FlashFiles& f, auto& args) {
         // The folder behind the link is the proper private one, with the right mode and owner.
         // What gets refused is reaching it through a link.
         fs::create_directory_symlink(f.dir.path(), elsewhere / "link");
         set(args, "--progress-file", (elsewhere / "link" / f.progress.filename()).string());
       },
       "Failed to open progress file: its folder .*/link is not a folder \\(or is a symbolic "
       "link\\)",
       false},
      {"provisioning file elsewhere, its name a command",
       [&](FlashFiles&, auto& args) {
         write_text(shell_path, b64(kConfig));
         set(args, "--provision-file", shell_path);
       },
       "Failed to read provision file: .* is not in the folder .*", true},
      {"provisioning file is a link",
       [&](FlashFiles& f, auto&) {
         fs::remove(f.provision);
         fs::create_symlink(elsewhere / "victim", f.provision);
       },
       "Failed to read provision file: .*vexmora-provision-1.b64 is a symbolic link", true},
      {"provisioning file of another user",
       [](FlashFiles& f, auto&) { EXPECT_EQ(::chown(f.provision.c_str(), 4242, 4242), 0); },
       "Failed to read provision file: .* is owned by uid 4242, expected uid 0", true},
      {"no provisioning file", [](FlashFiles& f, auto&) { fs::remove(f.provision); },
       "Failed to read provision file: No such file or directory \\(os error 2\\)", true, false},
      {"marker elsewhere",
       [&](FlashFiles&, auto& args) { set(args, "--image-ready-file", "/etc/vexmora-ready"); },
       "Failed to read the ready marker: /etc/vexmora-ready is not in the folder .*", true},
  };
  for (const auto& c : cases) {
    FlashFiles files;
    // The device and the image are placeholders: every case is expected to end before either is
    // opened.
    auto args = files.args("/dev/loop9", "/nonexistent.img");
    c.arrange(files, args);
    auto r = run_helper(args);
    EXPECT_EQ(r.status, 1) << c.what;
    // Read from the output because that is where all of these errors appear, including those about
    // the progress file.
    EXPECT_TRUE(std::regex_match(error_of(r.out), std::regex(c.error))) << c.what << ": " << r.out;
    // A linked progress file is not read through, since that would give the victim's own text. The
    // victim is checked after the loop instead.
    std::string progress = fs::is_symlink(files.progress) ? "" : read_text(files.progress);
    EXPECT_EQ(progress, c.in_progress_file ? r.out : "") << c.what;
    EXPECT_EQ(r.out.find('$'), std::string::npos) << c.what;
    // symlink_status looks at the entry itself. A plain exists() would follow the link in the link
    // case and report on its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(files.provision)), c.provision_kept) << c.what;
    std::error_code ec;
    // The link would make the next attempt to create it fail. The error code is ignored because
    // most cases never make one.
    fs::remove(elsewhere / "link", ec);
  }
  EXPECT_EQ(read_text(elsewhere / "victim"), "keep\n") << "no link is followed";
  EXPECT_EQ(read_text(shell_path), b64(kConfig)) << "a file elsewhere is not taken";
  EXPECT_FALSE(fs::exists("/etc/vexmora-ready"));
}

// Refusals of the provisioning text: the file is deleted all the same.
TEST(FlashHelper, RefusesBadProvisioningText) {
  // Two spaces after the configuration make 29 bytes, which encode to 40 characters with one "="
  // at the end. Taking it off leaves the 39 characters that the first expected message names.
  std::string unpadded = b64(kConfig + "  ");
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();
  struct Case {
    std::string text;
    std::string error;  // regular expression
  };
  // "e30=" is the encoding of "{}", so two of them in a row put padding in the middle, at offset
  // 3. In "e31=" the last symbol has the value 53 instead of 52; its two lowest bits are not part
  // of any byte and must be zero, hence "non-canonical". The last two cases decode well and fail
  // as JSON.
  const Case cases[] = {
      {unpadded,
       "Failed to decode provision config: invalid length "
       "39 \\(not a multiple of 4; padding missing\\?\\)"},
      {"eyJp bml0", "Failed to decode provision config: invalid byte 0x20 at offset 4"},
      {"eyJ*", "Failed to decode provision config: invalid symbol '\\*' at offset 3"},
      {"e30=e30=", "Failed to decode provision config: invalid padding at offset 3"},
      {"e31=", "Failed to decode provision config: non-canonical encoding .*"},
      {b64("{\"init_format\":"), "Failed to parse provision config: .* at line 1 column .*"},
      {b64(R"({"fight_mode":null,"init_format":"first-run"})"),
       "Failed to parse provision config: invalid type: null, expected a boolean at line 1 column "
       "[0-9]+"},
  };
  for (const auto& c : cases) {
    // White space around the text is allowed and not counted. With three such characters in front,
    // the space inside "eyJp bml0" is still reported at offset 4.
    FlashFiles files("\n  " + c.text + " \r\n");
    // Neither the device nor the image exists, so a helper that looked at them before the
    // provisioning text would report a different error.
    auto r = run_helper(files.args("/dev/vexmora-none", "/nonexistent.img"));
    EXPECT_EQ(r.status, 1) << c.text;
    auto progress = read_text(files.progress);
    EXPECT_TRUE(std::regex_match(error_of(progress), std::regex(c.error)))
        << c.text << ": " << error_of(progress);
    EXPECT_EQ(lines_of(progress).size(), 1u) << "no device line before the text is read";
    EXPECT_FALSE(fs::exists(files.provision)) << c.text;
  }
}

// The provisioning file is judged by its size before it is read: one byte over the limit is
// refused unread; at the limit it is read (and these zeros fail as Base64). Deleted either way.
TEST(FlashHelper, ProvisioningFileOverTheLimitIsRefusedUnread) {
  EXPECT_EQ(kProvisionFileLimit, 24u << 20);
  // The limit is 24 * 1048576 = 25165824 bytes. The two messages tell the two paths apart: the
  // first can come only from bytes that were read, the second names just the size.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {kProvisionFileLimit, "Failed to decode provision config: invalid byte 0x00 at offset 0"},
      {kProvisionFileLimit + 1,
       "Failed to read provision file: it holds 25165825 bytes, more than the limit of 24 MiB"},
  };
  for (const auto& [size, error] : cases) {
    FlashFiles files("");
    // Growing an empty file leaves a hole that reads as zeros, so the first byte that the decoder
    // meets is 0x00.
    fs::resize_file(files.provision, size);
    auto r = run_helper(files.args("/dev/vexmora-none", "/nonexistent.img"));
    EXPECT_EQ(r.status, 1) << size;
    EXPECT_EQ(error_of(read_text(files.progress)), error) << size;
    EXPECT_FALSE(fs::exists(files.provision)) << size;
  }
}

// A loop device as the card, the switch that lets the helper accept loop devices, and an image to
// write.
class HelperOnLoop : public ::testing::Test {
 protected:
  // The members below are built before this runs, so it can only look at how that went. A failed
  // assertion here keeps the test body from running on a half-made fixture.
  void SetUp() override {
    VEXMORA_NEEDS_ROOT("loop devices and the loop switch");
    ASSERT_TRUE(loop_switch.on());
    ASSERT_TRUE(disk.ok()) << disk.error();
    ASSERT_TRUE(image.ok) << "image fixture";
  }

  // The card is 16 MiB larger than the image, which leaves room to check what happens behind the
  // image's end.
  static constexpr std::uint64_t kDiskSize = 64 << 20;
  test::files::LoopSwitchOn loop_switch;
  LoopDevice disk{kDiskSize};
  TempDir work;
  // Declared after `work`, because its path lies in that folder and members are built in this
  // order.
  CardImage image{work / "card.img"};
};

// A small arm64 daemon package made by dpkg-deb.
fs::path make_vexmorad_deb(const fs::path& dir, const std::string& version) {
  fs::path root = dir / "pkg";
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr/lib/vexmorad");
  write_text(root / "DEBIAN/control",
             "Package: vexmorad\nVersion: " + version +
                 "\nArchitecture: arm64\nMaintainer: Tests <t@example.invalid>"
                 "\nDescription: device daemon\n");
  write_text(root / "usr/lib/vexmorad/payload", std::string(5000, 'v'));
  fs::path deb = dir / ("vexmorad_" + version + "_arm64.deb");
  EXPECT_EQ(
      output_of(fmt::format("dpkg-deb -Znone --root-owner-group --build '{}' '{}' >/dev/null 2>&1; "
                            "echo $?",
                            root.string(), deb.string())),
      "0");
  return deb;
}

TEST_F(HelperOnLoop, WritesVerifiesCustomisesAndReportsAfterTheMarker) {
  // Old content at the end of the card must be wiped.
  ASSERT_EQ(output_of(fmt::format("printf 'OLDBACKUPTABLE' | dd of={} bs=1 seek={} conv=notrunc "
                                  "2>/dev/null; echo $?",
                                  disk.file().string(), kDiskSize - 100)),
            "0");
  fs::path deb = make_vexmorad_deb(work.path(), "1.4.2");
  // The configuration carries the digest of the package beside its path. It is taken with
  // sha256sum here, so the helper's own hashing is compared with an independent one.
  std::string digest = output_of(fmt::format("sha256sum '{}' | cut -d' ' -f1", deb.string()));
  ProvisionConfig config{
      .hostname = "drone-7",
      .vexmorad = VexmoradUpdate{.version = "1.4.2", .sha256 = digest, .deb = deb.string()},
      .init_format = InitFormat::FirstRun};
  FlashFiles files(b64(write_provision_config(config)));
  // The half second gives the helper time to reach its wait, so that the lines "waiting for image"
  // and "image ready" both appear. The marker is written in this process, as the application would
  // do it.
  auto r = run_helper(files.args(disk.device(), image.path), {}, {}, [&] {
    std::this_thread::sleep_for(500ms);
    write_text(files.marker, "ok\n");
  });
  std::string progress = read_text(files.progress);
  ASSERT_EQ(r.status, 0) << progress << r.err;
  // The output must carry the same lines as the progress file, byte for byte.
  EXPECT_EQ(r.out, progress);
  EXPECT_FALSE(fs::exists(files.provision));

  const std::string L = std::to_string(CardImage::kSize);
  auto got = shape(lines_of(progress));
  // The order of the stages is part of the check. Of the write and verify lines, shape has left
  // the first, at 1 MiB, and the last, at the full length.
  std::vector<std::string> want = {
      R"({"stage":"device","done":0,"total":0})",
      R"({"diag":"+Nms opening device )" + disk.device() + R"("})",
      R"j({"diag":"+Nms waiting for image (decompressing in main process)"})j",
      R"({"diag":"+Nms image ready"})",
      R"({"diag":"+Nms image open, )" + L + R"( bytes"})",
      R"({"diag":"+Nms device open, size )" + std::to_string(kDiskSize) + R"( bytes"})",
      R"({"stage":"write","done":1048576,"total":)" + L + "}",
      R"({"stage":"write","done":)" + L + R"(,"total":)" + L + "}",
      R"({"stage":"verify","done":1048576,"total":)" + L + "}",
      R"({"stage":"verify","done":)" + L + R"(,"total":)" + L + "}",
      R"({"stage":"customize","done":0,"total":0})",
      R"({"vexmorad":{"added":"1.4.2"}})",
      R"({"stage":"done"})",
  };
  EXPECT_EQ(got, want) << progress;

  // Outside the boot partition the card holds the image, and zeros after it.
  constexpr std::uint64_t kBootEnd = CardImage::kBootStart + CardImage::kBootSize;
  // Customising changes files in the boot partition, so the card is compared around it: first the
  // 1 MiB in front, then the part behind.
  EXPECT_EQ(output_of(fmt::format("cmp -n {} '{}' '{}' && echo same", CardImage::kBootStart,
                                  image.path.string(), disk.file().string())),
            "same");
  // The boot partition ends at 41 MiB, so 48 - 41 = 7 MiB are compared, with the same offset
  // skipped in both files.
  EXPECT_EQ(output_of(fmt::format("cmp -i {0}:{0} -n {1} '{2}' '{3}' && echo same", kBootEnd,
                                  CardImage::kSize - kBootEnd, image.path.string(),
                                  disk.file().string())),
            "same");
  // The old text was put 100 bytes before the end of the card, which is inside this last MiB.
  EXPECT_EQ(read_range(disk.file(), kDiskSize - (1 << 20), 1 << 20), std::string(1 << 20, '\0'));

  // The boot partition is sound and carries the first-boot files and the package.
  fs::path boot = work / "boot.part";
  ASSERT_EQ(output_of(fmt::format("dd if='{}' of='{}' bs=1M skip=1 count=40 2>/dev/null; echo $?",
                                  disk.file().string(), boot.string())),
            "0");
  // The order of the redirections matters: standard error is sent to the captured output first and
  // only then is standard output dropped. Any complaint of fsck.fat therefore stands before the
  // "0" and fails the comparison, even if the exit status is good.
  EXPECT_EQ(output_of(fmt::format("{} -n '{}' 2>&1 >/dev/null; echo $?",
                                  test::tools::find("fsck.fat"), boot.string())),
            "0");
  // Lets mtools read the partition directly from the disk's backing file at 1 MiB, so nothing is
  // mounted.
  std::string at = fmt::format("'{}@@1M'", disk.file().string());
  EXPECT_EQ(output_of(fmt::format("mtype -i {} ::/hello.txt", at)), "hello");
  EXPECT_NE(output_of(fmt::format("mtype -i {} ::/firstrun.sh", at)).find("drone-7"),
            std::string::npos);
  // The script by itself does nothing; the kernel command line has to name it for the first boot
  // to run it.
  EXPECT_NE(output_of(fmt::format("mtype -i {} ::/cmdline.txt", at))
                .find("systemd.run=/boot/firstrun.sh"),
            std::string::npos);
  EXPECT_EQ(output_of(fmt::format("mcopy -n -i {} ::/vexmora-update/vexmorad.deb '{}/got.deb' && "
                                  "cmp '{}/got.deb' '{}' && echo same",
                                  at, work.path().string(), work.path().string(), deb.string())),
            "same");
}

TEST_F(HelperOnLoop, WithoutMarkerOrVerifyGoesStraightOn) {
  FlashFiles files;
  auto args = files.args(disk.device(), image.path, /*with_marker=*/false);
  args.push_back("--no-verify");
  auto r = run_helper(args);
  std::string progress = read_text(files.progress);
  ASSERT_EQ(r.status, 0) << progress;
  auto got = shape(lines_of(progress));
  const std::string L = std::to_string(CardImage::kSize);
  // Without the marker switch there are no lines about waiting, and with "--no-verify" the
  // customize line follows straight after the last write line.
  std::vector<std::string> want = {
      R"({"stage":"device","done":0,"total":0})",
      R"({"diag":"+Nms opening device )" + disk.device() + R"("})",
      R"({"diag":"+Nms image open, )" + L + R"( bytes"})",
      R"({"diag":"+Nms device open, size )" + std::to_string(kDiskSize) + R"( bytes"})",
      R"({"stage":"write","done":1048576,"total":)" + L + "}",
      R"({"stage":"write","done":)" + L + R"(,"total":)" + L + "}",
      R"({"stage":"customize","done":0,"total":0})",
      R"({"stage":"done"})",
  };
  EXPECT_EQ(got, want) << progress;
  // The whole image is compared here, boot partition included: this configuration names no change,
  // so the customize stage leaves the files alone.
  EXPECT_EQ(output_of(fmt::format("cmp -n {} '{}' '{}' && echo same", CardImage::kSize,
                                  image.path.string(), disk.file().string())),
            "same");
}

// Failures before the image is open: the error line ends the file and the card is as it was.
TEST_F(HelperOnLoop, MarkerAbortTimeoutAndImageErrorsEndTheRun) {
  struct Case {
    std::string what;
    std::optional<std::string> marker;  // none: never written
    std::string image;
    std::string error;
  };
  // Written once for all cases. The check after the loop would show a change made by any of them.
  put_junk(disk.file());
  // The marker's content decides. "ok" lets the run go on, with or without a newline; any other
  // word counts as an abort, even between spaces. A marker with nothing but white space counts as
  // not written yet, so that case ends in the timeout like the one without a file.
  const Case cases[] = {
      {"abort", "abort\n", image.path.string(),
       "Cancelled before writing (image preparation aborted)"},
      {"other content", "  nope ", image.path.string(),
       "Cancelled before writing (image preparation aborted)"},
      {"never written", std::nullopt, image.path.string(),
       "Timed out waiting for the decompressed image"},
      {"empty marker", "\n", image.path.string(), "Timed out waiting for the decompressed image"},
      {"image missing", "ok", (work / "missing.img").string(),
       "Failed to open image: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    FlashFiles files;
    if (c.marker) write_text(files.marker, *c.marker);
    // The short interval and timeout let the two cases that never get an answer end after about
    // 0.3 seconds.
    auto r = run_helper(files.args(disk.device(), c.image),
                        {.marker_interval = 20ms, .marker_timeout = 300ms});
    EXPECT_EQ(r.status, 1) << c.what;
    auto progress = read_text(files.progress);
    EXPECT_EQ(error_of(progress), c.error) << c.what;
    EXPECT_EQ(lines_of(progress).front(), R"({"stage":"device","done":0,"total":0})") << c.what;
    // The provisioning file is gone even though the run got nowhere, because it is read and
    // deleted before the wait for the marker.
    EXPECT_FALSE(fs::exists(files.provision)) << c.what;
  }
  EXPECT_EQ(read_range(disk.file(), 0, 16), "JUNKJUNKJUNKJUNK") << "the card is left alone";
}

// The user cancels while the helper writes: the application turns the marker to "abort". The
// helper stops within a check or two, before block 0, and says so in its last line.
TEST_F(HelperOnLoop, AbortInTheMarkerStopsTheWriteBeforeBlockZero) {
  // The writes are slowed down so that the abort arrives while the image is still being written.
  // At full speed the 48 MiB could be on the card before the marker is changed.
  test::files::SlowWrites slow(disk.device(), 4 << 20);
  if (!slow.ok()) GTEST_SKIP() << "no blkio throttling here";
  put_junk(disk.file());
  FlashFiles files;
  write_text(files.marker, "ok\n");
  auto started = std::chrono::steady_clock::now();
  auto r = run_child(
      [&] {
        // Called in the child, before the helper starts, so that the throttling takes hold of the
        // process that writes.
        slow.join();
        ::unsetenv("PKEXEC_UID");
        return run_flash_helper(files.args(disk.device(), image.path),
                                {.abort_check_interval = 50ms});
      },
      [&] {
        // As the application does it, the whole word at once; once the write has reported more
        // than the card's second MiB, so that what is checked below is on the card however
        // slowly the machine runs.
        while (std::chrono::steady_clock::now() - started < 60s &&
               written_so_far(read_text(files.progress)) < (3u << 20)) {
          std::this_thread::sleep_for(5ms);
        }
        // The word is written under another name and then renamed over the marker. A rename within
        // one folder replaces the file in one step, so the helper reads either "ok" or "abort" and
        // never an empty or half-written file.
        write_text(files.dir / "abort.tmp", "abort");
        fs::rename(files.dir / "abort.tmp", files.marker);
      });

  const std::string progress = read_text(files.progress);
  EXPECT_EQ(r.status, 1) << progress;
  EXPECT_EQ(error_of(progress), "Cancelled while writing (write aborted by the application)");
  EXPECT_EQ(progress.find(R"("stage":"customize")"), std::string::npos) << progress;

  // The layout was cleared when the drive was opened and block 0 never went on: the card holds
  // no partition table, only the start of the image's body.
  EXPECT_EQ(read_range(disk.file(), 0, 1 << 20), std::string(1 << 20, '\0'));
  // The loop above waited for 3 MiB to be reported, so the second MiB of the card must have been
  // written by then.
  EXPECT_EQ(read_range(disk.file(), 1 << 20, 1 << 20), read_range(image.path, 1 << 20, 1 << 20));
  // The end of the image is random, so the card can't hold the same bytes there by chance.
  // Equality would mean that the write ran on to the end.
  EXPECT_NE(read_range(disk.file(), CardImage::kSize - (1 << 20), 1 << 20),
            read_range(image.path, CardImage::kSize - (1 << 20), 1 << 20))
      << "the image's end was written after the abort";
}

// The helper checks the device itself rather than trusting its caller.
TEST_F(HelperOnLoop, RefusesAPartitionTheSystemDiskAndALoopWithoutTheSwitch) {
  LoopDevice parted(16 << 20, "-P");
  ASSERT_TRUE(parted.ok()) << parted.error();
  // sfdisk makes the partition and partx adds its node if the kernel has not done so by itself.
  // The ls at the end is what counts: its output shows that the partition's device exists, so the
  // refusal below isn't due to a missing file.
  ASSERT_EQ(output_of(fmt::format("printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q {0} "
                                  ">/dev/null 2>&1; partx -a {0} >/dev/null 2>&1; ls {0}p1",
                                  parted.device())),
            parted.device() + "p1");

  std::vector<std::pair<std::string, std::string>> cases = {
      {parted.device() + "p1", "Invalid physical drive id: " + parted.device() + "p1"},
      {"\\\\.\\PhysicalDrive1", "Invalid physical drive id: \\\\.\\PhysicalDrive1"},
  };
  // The disk holding / must be refused by the drive layer already; never hand it over otherwise.
  for (const auto& name : system_disks()) {
    std::string path = "/dev/" + name;
    if (!fs::exists(path) || name.starts_with("loop")) continue;
    // This is a real disk of the machine that runs the test. The assertion ends the test before
    // the helper is started if the drive layer would accept it, so it must stay in front of the
    // line that adds the case.
    ASSERT_FALSE(check_writable_drive(path)) << path << " would be offered";
    cases.emplace_back(path, "Target disk " + path + " is not a valid removable device");
    break;
  }
  // Two fixed cases and one system disk. Without this check, a machine where no system disk is
  // recognised would pass without having tested that refusal.
  ASSERT_GE(cases.size(), 3u) << "no system disk found";
  for (const auto& [device, error] : cases) {
    FlashFiles files;
    write_text(files.marker, "ok");
    auto r = run_helper(files.args(device, image.path));
    EXPECT_EQ(r.status, 1) << device;
    auto progress = read_text(files.progress);
    EXPECT_EQ(error_of(progress), error) << device;
    // Exactly three lines: nothing about the marker or the image, although the marker already says
    // "ok". The expected lines are built with the JSON library because one of the device names
    // holds backslashes that have to be escaped.
    EXPECT_EQ(shape(lines_of(progress)),
              (std::vector<std::string>{
                  R"({"stage":"device","done":0,"total":0})",
                  nlohmann::json({{"diag", "+Nms opening device " + device}}).dump(),
                  nlohmann::json({{"error", error}}).dump()}));
  }

  put_junk(disk.file());
  FlashFiles files;
  write_text(files.marker, "ok");
  // The path given as the switch does not exist, so the same loop device that other tests write to
  // is now refused.
  auto r = run_helper(files.args(disk.device(), image.path),
                      {.drives = {.loop_switch = work / "no-switch"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(error_of(read_text(files.progress)),
            "Target disk " + disk.device() + " is not a valid removable device");
  EXPECT_NE(read_range(disk.file(), 0, 16), std::string(16, '\0')) << "left untouched";
}

// The product's executable in helper mode, started with an argument vector as the launch does.
HelperRun run_program(const fs::path& program, const std::vector<std::string>& args) {
  return run_child([&] {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    ::execve(program.c_str(), argv.data(), envp);
    // Reached only when execve fails, since on success the new program replaces this code. 127 is
    // the status a shell gives for a command it can't find.
    return 127;
  });
}

TEST_F(HelperOnLoop, TheProductExecutableRunsThisHelper) {
  fs::path program = fs::path(VEXMORA_BINARY_DIR) / "app" / "vexmora-flasher";
  if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
  auto usage = run_program(program, {program.string(), "--flash-helper"});
  // A run without the required switches costs nothing and tells whether the executable leads to
  // this helper at all. If its error text is not the usage line, the test is skipped and no card
  // is handed to it.
  if (usage.err != std::string(kHelperUsageText) + "\n") {
    GTEST_SKIP() << "the executable's helper mode does not run this helper yet: " << usage.err;
  }
  EXPECT_EQ(usage.status, 2);

  FlashFiles files;
  write_text(files.marker, "ok\n");
  auto args = files.args(disk.device(), image.path);
  args[0] = program.string();
  auto r = run_program(program, args);
  std::string progress = read_text(files.progress);
  ASSERT_EQ(r.status, 0) << progress << r.err;
  EXPECT_EQ(r.out, progress);
  EXPECT_EQ(lines_of(progress).back(), R"({"stage":"done"})");
  EXPECT_FALSE(fs::exists(files.provision));
  // The first MiB is the part that an aborted write leaves cleared, so finding the image's bytes
  // there shows that the write was completed.
  EXPECT_EQ(output_of(fmt::format("cmp -n {} '{}' '{}' && echo same", 1 << 20, image.path.string(),
                                  disk.file().string())),
            "same");
}

// The built executable started as pkexec starts it: a bare environment and PKEXEC_UID of an
// unprivileged user, with that user's private folder. What the user could not read or write
// itself is refused before anything is written anywhere, and the card is left as it was.
class HelperAsPkexecStartsIt : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXMORA_NEEDS_ROOT("a second user, loop devices and the loop switch");
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
    ASSERT_TRUE(user.ok()) << "useradd failed";
    ASSERT_TRUE(loop_switch.on());
    ASSERT_TRUE(disk.ok()) << disk.error();
    ASSERT_TRUE(image.ok) << "image fixture";
    ::chmod(work.path().c_str(), 0755);
    ::chmod(image.path.c_str(), 0644);
    // Random bytes in the first 8 MiB make a cleared layout visible in the digest. conv=notrunc
    // keeps the backing file at its full size.
    ASSERT_EQ(
        output_of(fmt::format("dd if=/dev/urandom of='{}' bs=1M count=8 conv=notrunc status=none; "
                              "echo $?",
                              disk.file().string())),
        "0");
    // The folder belongs to the user and has mode 0700, which is what the helper demands of it.
    // The files in it are handed over one by one, because this process creates them as root.
    fs::create_directory(folder);
    give(folder, 0700);
    write_text(progress, "");
    give(progress, 0600);
    write_text(provision, b64(kConfig));
    give(provision, 0600);
  }
  void TearDown() override {
    // The two paths that some cases name as targets. No run should create them, but a failing one
    // might, and they must not stay on the machine.
    for (const char* p : {"/etc/vexmora-helper-test", "/etc/vexmora-helper-test-ready"}) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }

  void give(const fs::path& p, mode_t mode) const {
    ASSERT_EQ(::lchown(p.c_str(), user.uid(), user.gid()), 0) << p;
    // lchown acts on a link itself, but chmod follows it. Without this check, handing over the
    // link to /etc would change the mode of /etc.
    if (!fs::is_symlink(p)) {
      ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
    }
  }
  // Reads through the loop device, as the helper does, and keeps the 64 hex digits without the
  // file name.
  std::string card_digest() const {
    return output_of(fmt::format("sha256sum '{}' | cut -c1-64", disk.device()));
  }
  std::vector<std::string> args(const fs::path& image_path) const {
    return {program.string(),   "--flash-helper",    "--device",           disk.device(),
            "--image",          image_path.string(), "--progress-file",    progress.string(),
            "--provision-file", provision.string(),  "--image-ready-file", marker.string()};
  }
  HelperRun run(const std::vector<std::string>& argv,
                const std::function<void()>& meanwhile = {}) const {
    // PKEXEC_UID is the whole environment, without even a PATH. The string lives in this frame,
    // and the forked child has its own copy until execve takes it over.
    std::string uid = "PKEXEC_UID=" + std::to_string(user.uid());
    return run_child(
        [&] {
          std::vector<char*> v;
          for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
          v.push_back(nullptr);
          char* envp[] = {uid.data(), nullptr};
          ::execve(program.c_str(), v.data(), envp);
          return 127;
        },
        meanwhile);
  }

  // The run as GNU time sees it: its peak resident memory in KiB beside the usual. Time forks
  // the helper from its own small image, so the peak is the helper's own, not this test's.
  struct MeasuredRun {
    HelperRun run;
    std::uint64_t peak_kib = 0;
  };
  MeasuredRun run_measured(const std::vector<std::string>& argv) const {
    TempDir io;
    const std::string peak_file = (io / "peak").string();
    // The peak goes to a file of its own, so it does not mix with the helper's captured output.
    // "-q" keeps time from adding a remark about a non-zero status, and time ends with the status
    // of the program it ran, so the status in the result is the helper's.
    std::vector<std::string> timed = {"/usr/bin/time", "-q", "-f", "%M", "-o", peak_file};
    timed.insert(timed.end(), argv.begin(), argv.end());
    std::string uid = "PKEXEC_UID=" + std::to_string(user.uid());
    MeasuredRun m;
    m.run = run_child([&] {
      std::vector<char*> v;
      for (const auto& a : timed) v.push_back(const_cast<char*>(a.c_str()));
      v.push_back(nullptr);
      char* envp[] = {uid.data(), nullptr};
      ::execve(timed[0].c_str(), v.data(), envp);
      return 127;
    });
    // An unreadable figure becomes 0, which would pass any upper bound. The test therefore first
    // asserts that the peak is above 0.
    m.peak_kib = parse_decimal(output_of("cat '" + peak_file + "'")).value_or(0);
    return m;
  }

  // Waits for the helper's last word in its progress file, at most limit.
  bool wait_for_error_line(std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The file is read afresh each time until the start of an error line shows up. The process may
    // still be running then; run_child waits for its end afterwards.
    while (read_text(progress).find(R"({"error":)") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  const fs::path program = fs::path(VEXMORA_BINARY_DIR) / "app" / "vexmora-flasher";
  test::files::TestUser user;
  test::files::LoopSwitchOn loop_switch;
  LoopDevice disk{64 << 20};
  TempDir work;
  CardImage image{work / "card.img"};
  // Just names at this point: SetUp makes the folder and the first two files, and each test writes
  // the marker itself.
  fs::path folder = work / "private";
  fs::path progress = folder / "vexmora-flash-progress-1.jsonl";
  fs::path provision = folder / "vexmora-provision-1.b64";
  fs::path marker = folder / "vexmora-image-ready-1.txt";
};

TEST_F(HelperAsPkexecStartsIt, RefusesWhatTheUserCouldNotTouchAndLeavesTheCard) {
  // Root's own files: one only root may read, a small one with no partition table.
  fs::path secret = work / "root-only.img";
  // The copy is a complete, valid image, so the one thing wrong with it is that the user may not
  // read it.
  ASSERT_EQ(output_of(fmt::format("cp '{}' '{}' && chmod 600 '{}'; echo $?", image.path.string(),
                                  secret.string(), secret.string())),
            "0");
  fs::path small = work / "root-small";
  write_text(small, std::string(3072, 's'));
  ::chmod(small.c_str(), 0600);
  fs::path fifo = folder / "fifo.img";
  fs::path outside = work / "outside";
  fs::create_directory(outside);

  struct Case {
    std::string what;
    // Called right before the case's run and not when the table is built, because several cases
    // make links or change owners that would spoil the cases before them.
    std::function<std::vector<std::string>()> arrange;
    std::string error;  // regular expression over the output's error line
  };
  auto with = [&](std::vector<std::string> a, const char* name, const std::string& value) {
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == name) a[i + 1] = value;
    }
    return a;
  };
  const std::vector<Case> cases = {
      {"progress file in /etc",
       [&] { return with(args(image.path), "--progress-file", "/etc/vexmora-helper-test"); },
       "Failed to open progress file: its folder /etc is not private .*"},
      {"progress file through a folder link the user owns",
       [&] {
         fs::create_directory_symlink("/etc", folder / "etc-link");
         // The user owns the link, so this checks that owning the way to a folder does not count
         // as owning the folder.
         give(folder / "etc-link", 0);
         return with(args(image.path), "--progress-file",
                     (folder / "etc-link" / "vexmora-helper-test").string());
       },
       "Failed to open progress file: its folder .*/etc-link is not a folder \\(or is a symbolic "
       "link\\)"},
      {"progress file of root in the user's folder",
       [&] {
         // Root takes the file over although it lies in the user's folder. The loop gives it back
         // after the run.
         EXPECT_EQ(::lchown(progress.c_str(), 0, 0), 0);
         return args(image.path);
       },
       "Failed to open progress file: .* is owned by uid 0, expected uid [0-9]+"},
      {"ready marker in /etc",
       [&] {
         return with(args(image.path), "--image-ready-file", "/etc/vexmora-helper-test-ready");
       },
       "Failed to read the ready marker: .* is not in the folder .*"},
      {"image only root may read", [&] { return args(secret); },
       "Failed to open image: Permission denied \\(os error 13\\)"},
      {"small file only root may read", [&] { return args(small); },
       "Failed to open image: Permission denied \\(os error 13\\)"},
      {"the user's link to the image only root may read",
       [&] {
         fs::create_symlink(secret, folder / "link.img");
         give(folder / "link.img", 0);
         return args(folder / "link.img");
       },
       "Failed to open image: Permission denied \\(os error 13\\)"},
      {"a FIFO as the image",
       [&] {
         ::mkfifo(fifo.c_str(), 0666);
         // mkfifo's mode is cut by the umask, so the mode is set again here. The user may then
         // read the FIFO, and the refusal is about the kind of file and not about permission.
         give(fifo, 0666);
         return args(fifo);
       },
       "Failed to open image: .*/fifo.img is not a regular file"},
      {"a device node as the image", [&] { return args("/dev/zero"); },
       "Failed to open image: /dev/zero is not a regular file"},
      {"the card itself as the image", [&] { return args(disk.device()); },
       "Failed to open image: .*"},
  };
  const std::string before = card_digest();
  // A failed command would give an empty text before and after, and the comparisons would pass
  // without having looked at the card.
  ASSERT_EQ(before.size(), 64u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The marker already says "ok", so a helper that missed the refusal would go on to the card
    // rather than stop at the wait.
    write_text(marker, "ok\n");
    give(marker, 0600);
    // Cases that get as far as the image have had their provisioning file deleted. It is made
    // again so that the next case fails for its own reason.
    if (!fs::exists(provision)) {
      write_text(provision, b64(kConfig));
      give(provision, 0600);
    }
    auto r = run(c.arrange());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(error_of(r.out), std::regex(c.error))) << r.out;
    EXPECT_EQ(card_digest(), before);
    EXPECT_FALSE(fs::exists("/etc/vexmora-helper-test"));
    EXPECT_FALSE(fs::exists("/etc/vexmora-helper-test-ready"));
    EXPECT_EQ(::lchown(progress.c_str(), user.uid(), user.gid()), 0);
    for (const char* leftover : {"etc-link", "link.img", "fifo.img"}) {
      std::error_code ec;
      // remove() takes away the link or the FIFO itself and does not follow it. Names that this
      // case did not make are passed over through the error code.
      fs::remove(folder / leftover, ec);
    }
  }

  // The user's own image in the user's folder is written.
  write_text(marker, "ok\n");
  give(marker, 0600);
  // The cases above have left their error lines in the progress file, so it is emptied before the
  // run that has to succeed.
  write_text(progress, "");
  give(progress, 0600);
  write_text(provision, b64(kConfig));
  give(provision, 0600);
  // The counterpart to the refusals: the same user, folder and device work with an image that the
  // user may read. The errors above are thus not caused by the setup.
  auto r = run(args(image.path));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines_of(read_text(progress)).back(), R"({"stage":"done"})");
  EXPECT_FALSE(fs::exists(provision));
  EXPECT_EQ(output_of(fmt::format("cmp -n 1048576 '{}' '{}' && echo same", image.path.string(),
                                  disk.file().string())),
            "same");
}

// GCC and clang say differently that they build with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// A sparse provisioning file costs the user no disk; the root helper refuses it from its size,
// without reading it into memory, and deletes it.
TEST_F(HelperAsPkexecStartsIt, RefusesAnOversizedSparseProvisioningFileInLittleMemory) {
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "no GNU time (package time)";
  // Sets the size to 768 MiB, which is 805306368 bytes, without storing any data; the owner and
  // the mode stay as they were.
  ASSERT_EQ(::truncate(provision.c_str(), 768 << 20), 0);
  write_text(marker, "ok\n");
  give(marker, 0600);
  const std::string before = card_digest();

  // What the executable takes to start at all (its libraries), as a usage error.
  auto start_up = run_measured({program.string(), "--flash-helper"});
  ASSERT_EQ(start_up.run.status, 2) << start_up.run.err;
  // The same executable is measured twice because most of a small program's peak is its libraries.
  // The difference between the runs is what handling the file has cost.
  auto m = run_measured(args(image.path));
  EXPECT_EQ(m.run.status, 1) << m.run.out << m.run.err;
  EXPECT_EQ(error_of(read_text(progress)),
            "Failed to read provision file: it holds 805306368 bytes, more than the limit of 24 "
            "MiB");
  ASSERT_GT(m.peak_kib, 0u) << m.run.err;
  // 8 << 10 KiB are 8 MiB above the bare start. Even reading just the permitted 24 MiB into memory
  // would go beyond that.
  EXPECT_LT(m.peak_kib, start_up.peak_kib + (8u << 10)) << "KiB at the peak";
  // The sanitizer's shadow memory alone takes more.
  if (!kAddressSanitizer) {
    EXPECT_LT(m.peak_kib, 64u << 10) << "KiB at the peak";
  }
  EXPECT_FALSE(fs::exists(provision));
  EXPECT_EQ(card_digest(), before);
}

// The image lies on a mount whose reads never answer, so the engine blocks in its first read
// with the card open and its layout cleared. The watchdog ends the helper all the same: soon
// after the application turns the marker to "abort", or by itself at the stall limit, saying
// what the card holds.
TEST_F(HelperAsPkexecStartsIt, EndsWhileAReadOfTheImageNeverAnswers) {
#ifndef VEXMORA_STUCK_FUSE
  GTEST_SKIP() << "built without libfuse3";
#else
  // One way for the helper to end. With `abort` set, the test changes the marker; otherwise
  // `extra` shortens the stall limit and nobody steps in.
  struct Case {
    std::string what;
    bool abort;
    std::vector<std::string> extra;
    std::string error;
    std::chrono::seconds within;  // from the abort, or from the start
  };
  const Case cases[] = {
      {"abort in the marker",
       true,
       {},
       "Cancelled while writing (write aborted by the application)",
       30s},  // the marker is read every 200 ms; the stall limit would take 120 s
      {"the stall limit",
       false,
       {"--stall-limit", "2"},
       "Stopped writing: no byte was read from the image or written to the card for 2 s; the "
       "card's partition table was cleared; write it again",
       30s},
  };
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path mountpoint = work / "share";
    fs::create_directories(mountpoint);
    // Lives for one pass of the loop, so each case gets a new mount on the same folder.
    test::files::StuckMount share(mountpoint, "card.img", CardImage::kSize);
    ASSERT_TRUE(share.ok()) << "the FUSE server did not mount";
    // The previous case has filled the progress file, used up the provisioning file and perhaps
    // left "abort" in the marker, so all three are written again.
    write_text(progress, "");
    give(progress, 0600);
    write_text(provision, b64(kConfig));
    give(provision, 0600);
    write_text(marker, "ok\n");
    give(marker, 0600);

    auto argv = args(share.file());
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    const auto started = std::chrono::steady_clock::now();
    auto from = started;
    bool blocked = false, ended = false;
    auto r = run(argv, [&] {
      // Waits until a read has reached the file server. An abort sent before that would test the
      // ordinary wait for the marker and not a helper stuck in a read.
      blocked = share.wait_for_read(60s);
      if (blocked && c.abort) {
        fs::path staged = folder / "abort.tmp";
        write_text(staged, "abort");
        // The owner is set before the rename, so the helper never sees a marker that belongs to
        // root in the user's folder.
        give(staged, 0600);
        fs::rename(staged, marker);
        // For the abort case the time counts from here, so the time taken to open the card and
        // reach the read does not use up the allowance.
        from = std::chrono::steady_clock::now();
      }
      // Should the helper never end, the server's end lets it go and the test fails.
      ended = wait_for_error_line(60s);
      // Without this, run_child would wait for a helper that never exits and the whole test would
      // hang.
      if (!ended) share.stop();
    });
    const auto took = std::chrono::steady_clock::now() - from;

    ASSERT_TRUE(blocked) << "the helper never read the image: " << read_text(progress);
    EXPECT_TRUE(ended);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(error_of(read_text(progress)), c.error);
    EXPECT_LT(took, c.within);
    if (!c.abort) {
      // The lower bound shows that the helper waited out its limit of 2 seconds and did not give
      // up at the first slow read.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    }
    EXPECT_EQ(read_range(disk.file(), 0, 1 << 20), std::string(1 << 20, '\0'))
        << "the layout is cleared when the drive opens";
    EXPECT_FALSE(fs::exists(provision));
  }
#endif
}

}  // namespace
}  // namespace vexmora
