#pragma once
// The unattended run of `--start-all`: the start-all worker queues every
// configured job once, and the status-file writer replaces a JSON snapshot of
// the queue and the jobs every 10 seconds.
//
// Status file format: one JSON object, pretty-printed with two spaces per
// level, one key or element per line, ": " between key and value, no trailing
// newline, "[]" and "{}" for empty containers, every object's keys sorted by
// their bytes:
//   "jobs"        array of {"error", "last_sync", "name", "size", "status"}
//                 in job-list order, or null when the store was busy
//   "runtime"     the 26 keys of the queue snapshot the page polls
//   "written_at"  whole seconds since 1970 (0 before it)
// The file is replaced by a rename ("<name>.part" first), so a reader sees the
// previous or the new file, never a partial one.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tervox/queue/queue_app.h"

namespace tervox::queue {

inline constexpr std::string_view kNoJobsToStartText = "Нет настроенных папок для запуска";
// Between two passes of the writer.
inline constexpr auto kStatusFileInterval = std::chrono::seconds(10);

// Runs once: lists the jobs, leaves out those waiting for their binding,
// orders the rest high, medium (and unknown priorities), low, then by server
// folder name in byte order (stable), and starts them as one queue. A failure
// shows in the queue record as status "error" with its text.
void start_all_worker(const QueueApp& app);

// The file's bytes for this moment; none when the queue state is poisoned.
// Never waits for the store.
std::optional<std::string> status_file_text(const QueueApp& app);

// One pass: writes the file when there is something to write. Failures are
// left for the next pass.
void write_status_file(const QueueApp& app, const std::filesystem::path& path);

// Passes every 10 seconds until `ending` is set (the process's end).
void status_report_writer(QueueApp app, std::filesystem::path path, std::shared_ptr<const std::atomic<bool>> ending);

}  // namespace tervox::queue
