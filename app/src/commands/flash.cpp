/*
 * Runs a flash job and keeps what the next page needs to take it up again. A JobTracker fills its
 * kind's slot in the shared JobWatch; when a page ends, orphan_running_jobs marks what still runs,
 * orphaned_jobs lists it to the next page, and await_orphaned_job hands over the answer once. One
 * mutex guards the slots, the write record and the page count. The notice for a window that was
 * not restarted is worded from the same state.
 */
#include <fmt/format.h>

#include <cmath>

#include "commands/args.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora::app::commands {

namespace {

constexpr const char* kJobLost = "The job ended without an answer.";
constexpr const char* kNoSuchJob = "No such job is waiting for this page.";
constexpr const char* kRecordWithoutJob = "A write record needs the write's jobId.";

// A kind other than download maps to the flash slot. The reference points into the watch itself,
// so what it holds may be read or changed only under watch.mutex.
std::optional<WatchedJob>& slot_of(JobWatch& watch, JobKind kind) {
  return kind == JobKind::download ? watch.download : watch.flash;
}

// Writes null for an empty slot and for a job not marked orphaned. args and progress go in
// unquoted, so both must already be JSON text. The caller holds the mutex.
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

bool belongs_to_write(const JobWatch& watch, std::string_view job_id) {
  return watch.write && watch.write->orphaned && watch.write->job_id == job_id;
}

}  // namespace

JobTracker::JobTracker(std::shared_ptr<JobWatch> watch, JobKind kind, std::string job_id,
                       std::string args)
    : watch_(std::move(watch)), kind_(kind) {
  std::lock_guard lock(watch_->mutex);
  auto& slot = slot_of(*watch_, kind_);
  // A running job keeps its slot: this tracker then stays inactive, and its progress() and end()
  // change nothing. An ended job is replaced together with its answer.
  if (slot && !slot->ended()) return;
  // A flash its page asked for just before it ended: the page after it takes it up.
  bool orphaned = kind_ == JobKind::flash && belongs_to_write(*watch_, job_id);
  slot = WatchedJob{.job_id = std::move(job_id), .args = std::move(args), .orphaned = orphaned};
  active_ = true;
}

// Covers a job that leaves without end(), say by an exception: otherwise a page waiting in
// await_orphaned_job would not be woken. After a normal end() active_ is false and nothing
// happens.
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
    // The slot still holds this job, since the constructor replaces only ended ones.
    auto& job = *slot_of(*watch_, kind_);
    if (answer)
      job.result = answer->text;
    else
      job.error = answer.error();
  }
  watch_->changed.notify_all();
}

// The text stays in the watch and goes out to later pages, so it is made from a copy with these
// fields blanked, while the job runs with the full request. A new secret field in the request has
// to be blanked here too.
std::string shown_flash_args(const FlashJobRequest& request) {
  FlashJobRequest shown = request;
  if (shown.wifi) shown.wifi->password.clear();
  if (shown.tailscale) shown.tailscale->auth_key.clear();
  if (shown.access && shown.access->password) shown.access->password = "";
  shown.cloud_enroll.reset();
  return json::write(shown);
}

void orphan_running_jobs(JobWatch& watch) {
  {
    std::lock_guard lock(watch.mutex);
    // Tells a wait begun under the ended page from a later one: a wait that noted 0 now sees 1,
    // gives up and leaves the answer in the slot.
    ++watch.pages_ended;
    for (auto* slot : {&watch.download, &watch.flash})
      if (*slot && !(*slot)->ended()) (*slot)->orphaned = true;
    if (watch.write) {
      watch.write->orphaned = true;
      // Its flash is the next page's even when it ended before the page could show that.
      if (watch.flash && watch.flash->job_id == watch.write->job_id) watch.flash->orphaned = true;
    }
  }
  // Needed although no job ended here: the waits must wake to see the new page count.
  watch.changed.notify_all();
}

// One lock covers all three parts, so they show the same moment. With nothing left over the answer
// is {"download":null,"flash":null,"write":null}.
std::string orphaned_jobs(JobWatch& watch) {
  std::lock_guard lock(watch.mutex);
  std::string out = "{\"download\":";
  append_job(out, watch.download);
  out += ",\"flash\":";
  append_job(out, watch.flash);
  out += ",\"write\":";
  out += watch.write && watch.write->orphaned ? json::write(watch.write->record) : "null";
  out += '}';
  return out;
}

// A null record clears the kept one. Anything else must be an object with a string jobId, which
// ties the later flash to this write; when it is refused, the earlier record stays.
Status keep_write_record(JobWatch& watch, json::Value record) {
  std::lock_guard lock(watch.mutex);
  if (record.is_null()) {
    watch.write.reset();
    return {};
  }
  auto id = record.is_object() ? record.find("jobId") : record.end();
  if (id == record.end() || !id->is_string()) return fail(kRecordWithoutJob);
  // Members are initialised in the order written, so the id is copied out before record is moved
  // away.
  watch.write = WriteRecord{.job_id = id->get<std::string>(), .record = std::move(record)};
  return {};
}

Result<JsonText> await_orphaned_job(JobWatch& watch, std::string_view kind,
                                    std::string_view job_id) {
  if (kind != "download" && kind != "flash") return fail(kNoSuchJob);
  auto& slot = slot_of(watch, kind == "download" ? JobKind::download : JobKind::flash);
  std::unique_lock lock(watch.mutex);
  auto same = [&] { return slot && slot->orphaned && slot->job_id == job_id; };
  if (!same()) return fail(kNoSuchJob);
  // A later job of the kind starts only once this one has ended. A wait whose page ended
  // meanwhile takes nothing: the next page takes the end.
  auto page = watch.pages_ended;
  watch.changed.wait(lock, [&] { return !same() || slot->ended() || watch.pages_ended != page; });
  if (!same() || watch.pages_ended != page) return fail(kNoSuchJob);
  // Hands the answer over once: a second wait for the same job then fails same(), and
  // orphaned_jobs shows null for it.
  slot->orphaned = false;
  if (slot->result) return JsonText{*slot->result};
  // end() sets either result or error, so an ended job without a result has an error.
  return fail(*slot->error);
}

Status keep_write(AppHandle app, KeepWriteArgs args) {
  return keep_write_record(*app.state<FlasherState>().jobs, std::move(args.write));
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
  // Holds a share of the tracker, which thus lives as long as any copy of this callback. The
  // tracker gets its copy of the payload first, because app.emit takes it by move.
  auto emit = [app, tracker](std::string event, std::string payload) {
    if (std::string_view(event) == std::string_view(kFlashProgressEvent))
      tracker->progress(payload);
    app.emit(std::move(event), std::move(payload));
  };
  auto outcome = run_flash_job(std::move(request), flash_flags(state), emit, options);
  Result<JsonText> answer = outcome ? Result<JsonText>(JsonText{write_vexmorad_outcome(*outcome)})
                                    : fail(outcome.error());
  // Comes before the return, so the answer is in the watch even when the page that asked is gone.
  tracker->end(answer);
  return answer;
}

void cancel_flash(AppHandle app) {
  raise_flash_cancel(app.state<FlasherState>());
}

}  // namespace vexmora::app::commands

namespace vexmora::app::commands {

namespace {

constexpr const char* kGivenUpLead =
    "The Flasher window stopped working twice within a minute, so it was not restarted on its "
    "own.";

const json::Value* member_of(const json::Value& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string text_of(const json::Value* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Gives nothing when the text does not parse or percent is missing or not a number. Halves round
// away from zero: {"percent":41.5} gives 42.
std::optional<long long> percent_of(const std::string& progress) {
  auto parsed = json::parse(progress);
  if (!parsed) return std::nullopt;
  const json::Value* percent = member_of(*parsed, "percent");
  if (!percent || !percent->is_number()) return std::nullopt;
  return std::llround(percent->get<double>());
}

// "The card for hawk", or "The board" for one written over USB, from the write's target.
struct Written {
  std::string target;
  std::string hostname;
  bool usb() const { return target.starts_with("usb:"); }
  std::string what() const { return usb() ? "board" : "card"; }
  std::string named() const {
    return hostname.empty() ? "the " + what() : fmt::format("the {} for {}", what(), hostname);
  }
};

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = ascii_upper(text[0]);
  return text;
}

const char* phase_words(const std::string& progress) {
  auto parsed = json::parse(progress);
  std::string phase = parsed ? text_of(member_of(*parsed, "phase")) : std::string();
  if (phase == "decompressing") return "unpacking its image";
  if (phase == "writing") return "writing";
  if (phase == "verifying") return "checking what was written";
  if (phase == "customizing") return "adding its settings";
  return "starting";
}

// An answer outranks progress, so an ended job shows no percent. With hostname hawk, a target not
// starting with usb: and progress {"phase":"writing","percent":41.5}, it reads "The card for hawk
// is being written now (writing, 42 %). Keep the card in until the write ends."
std::string flash_sentence(const WatchedJob& job) {
  auto args = json::parse(job.args);
  Written card{.target = args ? text_of(member_of(*args, "targetDisk")) : "",
               .hostname = args ? text_of(member_of(*args, "hostname")) : ""};
  if (job.result)
    return fmt::format("{} was written to its end; you can take it out.",
                       capitalised(card.named()));
  if (job.error) return fmt::format("The write of {} failed: {}", card.named(), *job.error);
  std::string progress = phase_words(job.progress);
  if (auto percent = percent_of(job.progress)) progress += fmt::format(", {} %", *percent);
  return fmt::format("{} is being written now ({}). {} until the write ends.",
                     capitalised(card.named()), progress,
                     card.usb() ? "Keep the board connected" : "Keep the card in");
}

// Needs watch.write set and the mutex held, as given_up_notice ensures. Here the target sits one
// level deeper than in flash_sentence, under the record's request.
std::string record_sentence(const JobWatch& watch) {
  const json::Value* request = member_of(watch.write->record, "request");
  Written card{.target = request ? text_of(member_of(*request, "targetDisk")) : "",
               .hostname = request ? text_of(member_of(*request, "hostname")) : ""};
  const auto& download = watch.download;
  if (download && download->orphaned && !download->ended()) {
    std::string percent;
    if (auto p = percent_of(download->progress)) percent = fmt::format(" ({} %)", *p);
    return fmt::format(
        "{} is not being written yet: its image is downloading{}. The write goes on once you "
        "load the page again.",
        capitalised(card.named()), percent);
  }
  return fmt::format(
      "A write of {} was being prepared; nothing has been written to it yet. Load the page again "
      "to go on with it.",
      card.named());
}

}  // namespace

// The flash is asked first, because record_sentence tells the user that nothing has been written
// yet. A flash that ended and was handed over is neither orphaned nor running, so it is passed
// over.
std::string given_up_notice(JobWatch& watch) {
  std::lock_guard lock(watch.mutex);
  std::string status;
  const auto& flash = watch.flash;
  if (flash && (flash->orphaned || !flash->ended()))
    status = flash_sentence(*flash);
  else if (watch.write && watch.write->orphaned)
    status = record_sentence(watch);
  else
    status = "No card is being written now.";
  return fmt::format("{} {}", kGivenUpLead, status);
}

}  // namespace vexmora::app::commands
