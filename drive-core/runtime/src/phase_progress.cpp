/*
 * Turns the progress events of a job into changes of the queue state that the page polls. An event
 * enters through report_phase_progress, which takes the state lock; apply_phase_update then writes
 * it with the visitor in apply and lays the connection-wait status back over a new phase while
 * threads still wait to retry. A recording event may carry a ReportThrottle, which drops it if it
 * comes too soon after the last one. Handlers read back what earlier events stored, such as file
 * totals and worker counts in the upload message, so events have to arrive in the order of the
 * job.
 */
#include "tervox/runtime/phase_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "tervox/foundation/unicode.h"
#include "tervox/scanner/scanner.h"

namespace tervox::runtime {
namespace {

using namespace std::chrono_literals;
// The shortest gap between two throttled reports, which lets through about five a second.
constexpr auto kReportInterval = 200ms;

// Merges the lambdas into one visitor by inheriting their call operators. The visitor in apply has
// no catch-all, so a new PhaseUpdate alternative needs its own handler there before std::visit
// compiles.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A verification count: a non-negative JSON integer, else 0.
std::uint64_t count_field(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return 0;
  auto it = record.find(key);
  if (it == record.end()) return 0;
  // Asked before the signed case, because a count above the int64 maximum would not survive being
  // read as a signed number. A negative number, a fraction such as 12.0 or a string falls through
  // to 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// Expects a state the caller has already locked. A field that a handler does not mention keeps the
// value of an earlier event.
void apply(SyncRuntimeState& s, const PhaseUpdate& update) {
  std::visit(Overloaded{
                 [&](const progress::JobFinished&) {
                   ++s.completed_jobs;
                   // The finished job is no longer in queued_job_ids, so the sum counts it once:
                   // with 2 jobs done before and 2 still queued, completed becomes 3 and the total
                   // 5.
                   s.total_jobs = s.completed_jobs + s.queued_job_ids.size();
                 },
                 [&](const progress::JobFailed& u) {
                   if (u.stopped) {
                     s.message = "Синхронизация остановлена. Очередь сохранена";
                   } else {
                     // The name is still there only while JobLeft has not been applied; after that
                     // the message falls back to the job id.
                     const std::string name = s.current_root_name.value_or(u.job_id);
                     s.message = fmt::format("Ошибка «{}»: {}", bidi_isolated(name), bidi_isolated(u.error));
                   }
                 },
                 [&](const progress::JobLeft&) {
                   s.current_job_id.reset();
                   s.current_root_name.reset();
                 },
                 [&](const progress::StartAllFailure& u) {
                   s.status = "error";
                   s.message = u.text;
                 },
                 [&](const progress::Preparing& u) {
                   s.status = "preparing";
                   s.message = fmt::format("Подготавливаем «{}»", bidi_isolated(u.root_name));
                   s.current_job_id = u.job_id;
                   s.current_root_name = u.root_name;
                   s.check_path.clear();
                   // Clears the check figures of the previous job. The byte figures of the
                   // transfer stay until Syncing sets them.
                   s.check_completed = s.check_total = s.check_bytes = 0;
                   s.current_job_total_files = s.current_job_completed_files = 0;
                 },
                 [&](const progress::TwoWayReconciling& u) {
                   s.status = "reconciling";
                   s.message = fmt::format("Двусторонняя сверка «{}»", bidi_isolated(u.root_name));
                 },
                 [&](const progress::TwoWaySummary& u) {
                   const std::string name = bidi_isolated(u.root_name);
                   s.message = fmt::format("«{}»: отправлено {}, получено {}, перемещено {}, удалено {}, конфликтов {}",
                                           name, u.uploaded, u.downloaded, u.moved, u.deleted, u.conflicts);
                   s.uploaded_files += u.uploaded;
                 },
                 [&](const progress::Scanning& u) {
                   s.status = "scanning";
                   s.message = fmt::format("Проверяем «{}»", bidi_isolated(u.root_name));
                 },
                 [&](const progress::ScanTotals& u) {
                   s.check_completed = u.files;
                   s.check_bytes = u.bytes;
                   s.check_path.clear();
                 },
                 [&](const progress::NamesSkipped& u) {
                   const std::string name = bidi_isolated(u.root_name);
                   s.message = fmt::format("«{}»: {}", name, scanner::skipped_names_text(u.count, u.example));
                 },
                 [&](const progress::BaselineReconciling& u) {
                   s.status = "reconciling";
                   s.message = fmt::format("Сверяем SHA-256 уже загруженных файлов «{}»", bidi_isolated(u.root_name));
                 },
                 [&](const progress::ServerVerification& u) {
                   // The counts are stored first because the message below is built from the
                   // stored values; a missing key shows as 0.
                   s.check_total = count_field(u.record, "files_total");
                   s.check_completed = count_field(u.record, "files_completed");
                   s.check_bytes = count_field(u.record, "bytes_checked");
                   const std::string name = bidi_isolated(u.root_name);
                   s.message = fmt::format("Проверяем сохранённые данные сервера «{}»: {} из {} файлов", name,
                                           s.check_completed, s.check_total);
                 },
                 [&](const progress::FingerprintCheckStart& u) {
                   s.check_completed = 0;
                   s.check_total = u.count;
                   s.check_bytes = 0;
                 },
                 [&](const progress::FingerprintCheckStep& u) {
                   s.check_completed = u.index;
                   s.check_path = u.path;
                 },
                 [&](const progress::ServerListing& u) {
                   s.status = "reconciling";
                   s.message = fmt::format("Получаем список файлов сервера «{}»", bidi_isolated(u.root_name));
                   s.check_path.clear();
                   s.check_completed = s.check_total = 0;
                 },
                 [&](const progress::Indexing& u) {
                   s.status = "indexing";
                   s.message = fmt::format("Проверяем изменения «{}»", bidi_isolated(u.root_name));
                   s.check_completed = 0;
                   s.check_total = u.files;
                   s.check_bytes = 0;
                 },
                 [&](const progress::Deleting& u) {
                   s.status = "deleting";
                   const std::string name = bidi_isolated(u.root_name);
                   s.message = fmt::format("«{}»: переносим в корзину {} удалённых файлов", name, u.count);
                 },
                 [&](const progress::Syncing& u) {
                   s.status = "syncing";
                   const std::string name = bidi_isolated(u.root_name);
                   s.message = u.pending_count > 0 ? fmt::format("Синхронизация «{}»: {} файлов", name, u.pending_count)
                                                   : fmt::format("«{}»: изменений для передачи нет", name);
                   s.processed_files = u.processed;
                   s.current_job_total_files = u.pending_count;
                   s.current_job_completed_files = 0;
                   s.current_job_total_bytes = u.pending_bytes;
                   // Bytes done before this pass go into the base, while the job's own completed
                   // bytes restart at 0, so the two are kept apart.
                   s.completed_bytes_base = u.completed_bytes;
                   s.current_job_completed_bytes = 0;
                   s.current_file.reset();
                   s.current_file_bytes = s.current_file_total_bytes = 0;
                 },
                 [&](const progress::WorkerCount& u) { s.active_workers = std::min<std::uint64_t>(u.n, 4); },
                 [&](const progress::WorkersEnded&) { s.active_workers = 0; },
                 [&](const progress::UploadStep& u) {
                   // The queue-wide counter grows by the step's n, but the job's counter is
                   // replaced by the absolute figure. With a total of 10 from Syncing, 2 active
                   // workers and completed at 3, the message reads 3 of 10 with 2 threads.
                   s.uploaded_files += u.n;
                   s.current_job_completed_files = u.completed;
                   s.message = fmt::format("«{}»: передано файлов {} из {} · {} потока", bidi_isolated(u.root_name),
                                           s.current_job_completed_files, s.current_job_total_files, s.active_workers);
                 },
                 [&](const progress::UploadWorkerLeft&) {
                   // The counter is unsigned, so a worker that leaves after WorkersEnded has set
                   // it to 0 would otherwise wrap it to a huge number.
                   if (s.active_workers > 0) --s.active_workers;
                 },
                 [&](const progress::ScanPassUpload&) { ++s.uploaded_files; },
                 [&](const progress::ScanPassBatch& u) { s.uploaded_files += u.n; },
                 [&](const progress::WalkProgress& u) {
                   s.check_completed = u.files;
                   s.check_bytes = u.bytes;
                   s.check_path = u.path;
                 },
                 [&](const progress::HashingProgress& u) {
                   // Leaves check_completed alone, so the file count of the last event that set it
                   // stays visible while bytes are hashed.
                   s.check_bytes = u.bytes;
                   s.check_path = u.path;
                 },
                 [&](const progress::ScanRecordingProgress& u) {
                   s.check_completed = u.recorded;
                   s.check_path = u.path;
                 },
             },
             update);
}

}  // namespace

// Starts with a last report one second in the past, more than the interval, so the first report is
// due at once.
ReportThrottle::ReportThrottle(platform::Clock& clock)
    : clock_(clock), last_((clock.now() - std::chrono::seconds(1)).time_since_epoch().count()) {}

// Only asks and changes nothing, which lets report_phase_progress mark the time later, once the
// state has been written.
bool ReportThrottle::due() const {
  const auto last = platform::Clock::TimePoint(platform::Clock::Duration(last_.load()));
  return clock_.now() - last >= kReportInterval;
}

void ReportThrottle::mark() { last_.store(clock_.now().time_since_epoch().count()); }

bool ReportThrottle::take() {
  if (!due()) return false;
  mark();
  return true;
}

// Keeps the wait visible when a phase changes during it. With one thread waiting, a Scanning
// update sets "scanning"; that status and its message move to resume_status, and
// "waiting_connection" returns with the given text or the fallback. The observer shows "scanning"
// again when the last wait ends. With no waits, or with the waiting status still in place, nothing
// changes.
void apply_waiting_overlay(SyncRuntimeState& s, const std::optional<std::string>& waiting_text) {
  if (s.connection_waits == 0 || s.status == kWaitingConnectionStatus) return;
  s.resume_status = ResumeStatus{std::move(s.status), std::move(s.message)};
  s.status = std::string(kWaitingConnectionStatus);
  s.message = waiting_text.value_or(std::string(kWaitingFallbackText));
}

// The waiting text has to be copied before apply runs, since a phase handler overwrites the
// message and the overlay could not bring it back.
void apply_phase_update(SyncRuntimeState& s, const PhaseUpdate& update) {
  std::optional<std::string> waiting_text;
  if (s.status == kWaitingConnectionStatus) waiting_text = s.message;
  apply(s, update);
  apply_waiting_overlay(s, waiting_text);
}

void report_phase_progress(const AppHandle& app, PhaseUpdate update) {
  auto* recording = std::get_if<progress::ScanRecordingProgress>(&update);
  // Checked before the state lock is taken, so a report that comes too soon does not contend with
  // the page's poll or other workers.
  if (recording != nullptr && recording->throttle != nullptr && !recording->throttle->due()) return;
  {
    auto guard = app.runtime->state.lock();
    // With a poisoned lock the update is dropped and the job carries on, as progress is only for
    // display.
    if (guard) apply_phase_update(**guard, update);
  }
  // Marked after the lock is released, so time spent waiting for it does not shorten the gap to
  // the next report.
  if (recording != nullptr && recording->throttle != nullptr) recording->throttle->mark();
}

}  // namespace tervox::runtime
