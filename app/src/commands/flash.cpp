#include "commands/args.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora::app::commands {

namespace {

constexpr const char* kJobLost = "The job ended without an answer.";
constexpr const char* kNoSuchJob = "No such job is waiting for this page.";

std::optional<WatchedJob>& slot_of(JobWatch& watch, JobKind kind) {
  return kind == JobKind::download ? watch.download : watch.flash;
}

void append_job(std::string& out, const std::optional<WatchedJob>& job) {
  if (!job || !job->orphaned) {
    out += "null";
    return;
  }
  out += "{\"jobId\":";
  json::append_quoted(out, job->job_id);
  out += ",\"args\":";
  out += job->args;
  out += ",\"progress\":";
  out += job->progress;
  out += ",\"ended\":";
  out += job->ended() ? "true" : "false";
  out += '}';
}

}  // namespace

JobTracker::JobTracker(std::shared_ptr<JobWatch> watch, JobKind kind, std::string job_id,
                       std::string args)
    : watch_(std::move(watch)), kind_(kind) {
  std::lock_guard lock(watch_->mutex);
  auto& slot = slot_of(*watch_, kind_);
  if (slot && !slot->ended()) return;
  slot = WatchedJob{.job_id = std::move(job_id), .args = std::move(args)};
  active_ = true;
}

JobTracker::~JobTracker() {
  if (active_) end(fail(kJobLost));
}

void JobTracker::progress(std::string payload) const {
  if (!active_) return;
  std::lock_guard lock(watch_->mutex);
  slot_of(*watch_, kind_)->progress = std::move(payload);
}

void JobTracker::end(const Result<JsonText>& answer) {
  if (!active_) return;
  active_ = false;
  {
    std::lock_guard lock(watch_->mutex);
    auto& job = *slot_of(*watch_, kind_);
    if (answer)
      job.result = answer->text;
    else
      job.error = answer.error();
  }
  watch_->changed.notify_all();
}

std::string shown_flash_args(const FlashJobRequest& request) {
  FlashJobRequest shown = request;
  if (shown.wifi) shown.wifi->password.clear();
  if (shown.tailscale) shown.tailscale->auth_key.clear();
  if (shown.access && shown.access->password) shown.access->password = "";
  shown.cloud_enroll.reset();
  return json::write(shown);
}

void orphan_running_jobs(JobWatch& watch) {
  std::lock_guard lock(watch.mutex);
  for (auto* slot : {&watch.download, &watch.flash})
    if (*slot && !(*slot)->ended()) (*slot)->orphaned = true;
}

std::string orphaned_jobs(JobWatch& watch) {
  std::lock_guard lock(watch.mutex);
  std::string out = "{\"download\":";
  append_job(out, watch.download);
  out += ",\"flash\":";
  append_job(out, watch.flash);
  out += '}';
  return out;
}

Result<JsonText> await_orphaned_job(JobWatch& watch, std::string_view kind,
                                    std::string_view job_id) {
  if (kind != "download" && kind != "flash") return fail(kNoSuchJob);
  auto& slot = slot_of(watch, kind == "download" ? JobKind::download : JobKind::flash);
  std::unique_lock lock(watch.mutex);
  auto same = [&] { return slot && slot->orphaned && slot->job_id == job_id; };
  if (!same()) return fail(kNoSuchJob);
  // A later job of the kind starts only once this one has ended.
  watch.changed.wait(lock, [&] { return !same() || slot->ended(); });
  if (!same()) return fail(kNoSuchJob);
  slot->orphaned = false;
  if (slot->result) return JsonText{*slot->result};
  return fail(*slot->error);
}

JsonText current_jobs(AppHandle app) {
  return {orphaned_jobs(*app.state<FlasherState>().jobs)};
}

Result<JsonText> await_job(AppHandle app, AwaitJobArgs args) {
  return await_orphaned_job(*app.state<FlasherState>().jobs, args.kind, args.job_id);
}

FlashFlags flash_flags(const FlasherState& state) {
  return {.stop = state.cancel_download, .cancel_requested = state.cancel_flash};
}

void raise_flash_cancel(FlasherState& state) {
  // cancel_requested first: a job that sees stop raised then reads it as cancelled.
  state.cancel_flash->store(true);
  state.cancel_download->store(true);
}

// Runs the job to its end, progress reaching every window as "flasher:flash-progress"; the
// answer is the package outcome, or the job's error text.
Result<JsonText> flash_image(AppHandle app, FlashJobRequest request) {
  auto& state = app.state<FlasherState>();
  auto tracker = std::make_shared<JobTracker>(state.jobs, JobKind::flash, request.job_id,
                                              shown_flash_args(request));
  FlashJobOptions options;
  options.app_version = app.package_info().version.to_string();
  auto emit = [app, tracker](std::string event, std::string payload) {
    if (std::string_view(event) == std::string_view(kFlashProgressEvent))
      tracker->progress(payload);
    app.emit(std::move(event), std::move(payload));
  };
  auto outcome = run_flash_job(std::move(request), flash_flags(state), emit, options);
  Result<JsonText> answer = outcome ? Result<JsonText>(JsonText{write_vexmorad_outcome(*outcome)})
                                    : fail(outcome.error());
  tracker->end(answer);
  return answer;
}

void cancel_flash(AppHandle app) {
  raise_flash_cancel(app.state<FlasherState>());
}

}  // namespace vexmora::app::commands
