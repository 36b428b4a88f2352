#pragma once
// The walk of a job folder: every regular file under the root with its size
// and last-write time, sorted by relative path in byte order. Only listings
// and metadata are read; no file is opened.
//
// Left out: links (neither listed nor entered, wherever they point), FIFOs,
// sockets and device files (reading one could block or never end), entries
// inside the partitions (folders owned by subfolder jobs, compared by full
// Unicode case folding; a partition is not entered), and names that are not
// valid UTF-8 (counted in `ScanResult::skipped_names`). Empty folders leave
// no trace.
//
// Any listing or metadata failure fails the whole scan with that I/O error;
// there is no partial result. Both forms run on the calling thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tervox/foundation/stop_check.h"
#include "tervox/platform/io_error.h"
#include "tervox/scanner/scan_types.h"

namespace tervox::scanner {

inline constexpr std::string_view kNotADirectoryText = "Sync root is not a directory";

// Called by the cancellable walk on the walking thread; an error ends the
// walk and is its result (what the visitor already did stays done).
class ScanVisitor {
 public:
  virtual ~ScanVisitor() = default;
  // After `entry` was appended.
  [[nodiscard]] virtual std::expected<void, IoError> on_file(const ScanEntry& entry) = 0;
  // After on_file for every file (counts include it), and for every folder
  // before it is entered (counts so far). `path` is the file's or folder's
  // path relative to the root, as `ScanEntry::relative_path` spells it, so
  // that the root's path, "/" and `path` name it whichever it is.
  [[nodiscard]] virtual std::expected<void, IoError> on_step(std::uint64_t entries, std::uint64_t bytes,
                                                             std::string_view path) = 0;
  // For every symbolic link met (never followed, never listed); `path`
  // relative, invalid UTF-8 shown as U+FFFD.
  [[nodiscard]] virtual std::expected<void, IoError> on_link(std::string_view /*path*/) { return {}; }
};

[[nodiscard]] std::expected<ScanResult, IoError> scan_root(const std::filesystem::path& root,
                                                           std::span<const std::string> partitions);
[[nodiscard]] std::expected<ScanResult, IoError> scan_root_cancellable(const std::filesystem::path& root,
                                                                       std::span<const std::string> partitions,
                                                                       ScanVisitor& visitor,
                                                                       ScanDetail detail = ScanDetail::SizeAndTime);

// Progress of the two-way form: entries so far, 0 (the total is unknown
// during a walk), the path of the step.
using WalkProgress = std::function<void(std::uint64_t completed, std::uint64_t total, std::string_view path)>;
// The two-way form: after each step reports progress and asks `stop`; a stop
// ends the walk with an interrupted error "stop".
[[nodiscard]] std::expected<ScanResult, IoError> scan_root_cancellable(const std::filesystem::path& root,
                                                                       std::span<const std::string> partitions,
                                                                       WalkProgress progress, StopCheck stop);

// The line shown for the names a scan left out, e.g.
// "Пропущено файлов с недопустимыми именами (не UTF-8): 2, например «a\uFFFD.txt»".
std::string skipped_names_text(std::uint64_t count, std::string_view example);

}  // namespace tervox::scanner
