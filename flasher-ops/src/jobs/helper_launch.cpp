#include "vexmora/flasher-ops/jobs/helper_launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-ops/jobs/progress_tail.hpp"
#include "vexmora/platform/private_dir.hpp"
#include "vexmora/platform/random.hpp"
#include "vexmora/records/record.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProvisionPrefix = "vexmora-provision-";
constexpr const char* kGenericFailure =
    "Elevated flash failed (authorization declined or write error)";

// The lines of the progress file that parse as JSON, in file order; a file that cannot be read or
// is not UTF-8 counts as empty.
std::vector<json::Value> final_progress_values(const fs::path& path) {
  auto text = read_file_text(path);
  std::vector<json::Value> values;
  if (!text || !is_valid_utf8(*text)) return values;
  for (std::string_view line : progress_lines(*text)) {
    if (auto value = parse_progress_line(line)) values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace

namespace {

// A task whose join keeps its outcome, so joining again gives it again; dropping the last copy of
// the join waits for the task, so a tail never outlives the launch that owns its progress file.
struct JoinOnce {
  JoinHandle<void> handle;
  std::mutex mutex;
  std::optional<Status> outcome;

  Status join() {
    std::lock_guard lock(mutex);
    if (!outcome) outcome = handle.join();
    return *outcome;
  }
  ~JoinOnce() {
    if (!outcome) (void)handle.join();
  }
};

}  // namespace

TaskSpawn thread_spawn() {
  return [](std::function<void()> work) -> TaskJoin {
    auto task = std::make_shared<JoinOnce>();
    task->handle = spawn_task("helper-tail", std::move(work));
    return [task]() -> Status { return task->join(); };
  };
}

std::optional<std::string> authorization_refusal(const ElevatedExit& exit, const PolkitAsk& ask) {
  switch (pkexec_refusal(exit)) {
    case PkexecRefusal::kNone:
      return std::nullopt;
    case PkexecRefusal::kDismissed:
      return std::string(kPasswordNotAcceptedText);
    case PkexecRefusal::kNotAuthorized:
      // pkexec says the same for a password polkit did not accept and for an account it refuses
      // outright; only polkit itself can tell them apart.
      if (ask && ask() == PolkitAnswer::kNotAuthorized) return std::string(kAccountNotAllowedText);
      return std::string(kPasswordNotAcceptedText);
    case PkexecRefusal::kNoAgent:
      return std::string(kNoAuthenticationAgentText);
    case PkexecRefusal::kNoPolkit:
      return std::string(kNoPolkitText);
    case PkexecRefusal::kOther:
      break;
  }
  auto lines = pkexec_own_lines(exit.stderr_text);
  std::string said = lines.empty() || !is_valid_utf8(lines.front())
                         ? fmt::format("pkexec ended with status {}", exit.status)
                         : lines.front();
  if (said.ends_with('.')) said.pop_back();  // the text goes on after it
  return fmt::format(fmt::runtime(kAuthorizationFailedText), said);
}

std::vector<std::string> flash_helper_arguments(const std::string& device_path,
                                                const fs::path& image_path,
                                                const fs::path& progress_file,
                                                const fs::path& provision_file,
                                                const fs::path& ready_marker) {
  return {"--flash-helper",
          "--device",
          device_path,
          "--image",
          image_path.string(),
          "--progress-file",
          progress_file.string(),
          "--provision-file",
          provision_file.string(),
          "--image-ready-file",
          ready_marker.string()};
}

Result<VexmoradOutcome> read_helper_vexmorad_outcome(const json::Value& member) {
  return read_vexmorad_outcome_value(member);
}

ElevatedFlashResult run_elevated_flash(const ElevatedFlashRequest& request,
                                       const ElevatedLaunchOptions& options) {
  fs::path program;
  if (options.helper_program) {
    program = *options.helper_program;
  } else {
    auto exe = current_exe();
    if (!exe) return fail(fmt::format("Failed to find current exe: {}", exe.error()));
    program = *exe;
  }

  fs::path dir;
  if (options.files_dir) {
    dir = *options.files_dir;
  } else {
    auto private_dir = private_temp_dir();
    if (!private_dir) {
      return fail(fmt::format("Failed to create progress file: {}", private_dir.error()));
    }
    dir = *private_dir;
  }
  // Random digits beside the pid: two jobs, or a stale file of an earlier process with the same
  // pid, never share a progress file.
  std::string progress_name =
      fmt::format("vexmora-flash-progress-{}-{}.jsonl", ::getpid(), random_hex(8));
  fs::path progress_file = dir / progress_name;
  if (auto made = create_private_file(dir, progress_name, ""); !made) {
    return fail(fmt::format("Failed to create progress file: {}", made.error().cause));
  }

  auto tail_stop = std::make_shared<std::atomic<bool>>(false);
  TaskSpawn spawn = options.spawn ? options.spawn : thread_spawn();
  TaskJoin tail =
      spawn([progress_file, sink = request.sink, tail_stop, interval = options.tail_interval] {
        tail_flash_progress(progress_file, sink, tail_stop, interval);
      });
  auto end_tail = [&] {
    tail_stop->store(true);
    (void)tail();  // its result and a panic inside it do not matter
  };

  sweep_stale_provision_files(dir);

  std::string provision_name = fmt::format("{}{}.b64", kProvisionPrefix, random_hex(8));
  fs::path provision_file = dir / provision_name;
  if (auto made = create_private_file(dir, provision_name, request.provision_text); !made) {
    end_tail();
    // The helper never started: its progress file has no reader left.
    remove_quietly(progress_file);
    const char* verb = made.error().step == PrivateFileStep::Create ? "create" : "write";
    return fail(
        fmt::format("Failed to {} {}: {}", verb, provision_file.string(), made.error().cause));
  }

  auto helper_args = flash_helper_arguments(request.device_path, request.image_path, progress_file,
                                            provision_file, request.ready_marker);
  helper_args.insert(helper_args.end(),
                     {"--stall-limit", std::to_string(options.stall_limit.count())});
  auto status = run_elevated(program, helper_args, options.elevation);
  std::optional<std::string> launch_failure;
  if (!status)
    launch_failure = fmt::format("Failed to launch elevated flasher: {}", status.error());
  std::optional<std::string> refusal;
  if (status) {
    refusal = authorization_refusal(*status, [&] {
      return polkit_answer(program, kWriteCardAction, ::getpid(), options.elevation);
    });
    // What pkexec printed (library warnings included) belongs in the event log, not the message.
    if (refusal && !status->stderr_text.empty()) {
      (*request.sink)(FlashJobMessage::diagnostic("pkexec: " + utf8_lossy(status->stderr_text)));
    }
  }

  remove_quietly(provision_file);
  end_tail();

  std::vector<json::Value> values = final_progress_values(progress_file);
  std::optional<std::string> error_line;
  std::optional<VexmoradOutcome> outcome;
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    if (auto e = value.find("error"); !error_line && e != value.end() && e->is_string()) {
      error_line = e->get<std::string>();
    }
    if (auto v = value.find("vexmorad"); !outcome && v != value.end()) {
      // A member that does not read is passed over for a later one.
      if (auto read = read_helper_vexmorad_outcome(*v)) outcome = std::move(*read);
    }
  }
  remove_quietly(progress_file);

  if (status && status->status == 0) return outcome;
  request.stop->store(true);
  if (error_line) return fail(*error_line);
  if (launch_failure) return fail(*launch_failure);
  if (refusal) {
    // The helper never ran: the job failed at the authorization, not at a later phase.
    (*request.sink)(FlashJobMessage::mark(std::string(kAuthorizationPhase)));
    return fail(*refusal);
  }
  return fail(kGenericFailure);
}

void sweep_stale_provision_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::string prefix = kProvisionPrefix;
  std::time_t now = std::time(nullptr);
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // A time in the future tells nothing about the file's age.
    if (st.st_mtim.tv_sec > now) continue;
    if (now - st.st_mtim.tv_sec > 3599) remove_quietly(entry.path());
  }
}

void sweep_stale_provision_files() {
  if (auto dir = private_temp_dir()) sweep_stale_provision_files(*dir);
}

}  // namespace vexmora
