#pragma once
// What a walk of one job folder observed, and the progress callbacks through
// which the code that records or hashes it reports back to the sync engine.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/platform/file_metadata.h"

namespace tervox::scanner {

// One observed file.
struct ScanEntry {
  // '/'-separated, relative to the job folder, spelled as found on disk.
  std::string relative_path;
  std::uint64_t byte_size = 0;
  // Last-write time in nanoseconds since the Unix epoch; absent when the time
  // lies before the epoch or does not fit, so a present value is never negative.
  std::optional<std::int64_t> mtime_ns;

  bool operator==(const ScanEntry&) const = default;
};

// The walk of one job folder, or one batch of it. A finished scan lists its
// entries sorted by relative path; one scan holds each path at most once.
struct ScanResult {
  std::filesystem::path root;
  std::vector<ScanEntry> entries;
  std::uint64_t total_bytes = 0;
  // Names left out because they are not valid UTF-8: such a name cannot be
  // recorded without turning it into another file's name. A folder counts
  // once and is not entered. `skipped_example` shows the first of them, its
  // invalid bytes as U+FFFD (for display only); `skipped` shows each of them
  // so, in the order the walk met them.
  std::uint64_t skipped_names = 0;
  std::string skipped_example;
  std::vector<std::string> skipped;
  // Filled by a walk asked for ScanDetail::Full, else empty: each entry's
  // whole metadata (the same read its size and time came from, with the
  // file's device and inode), in the order of `entries`.
  std::vector<platform::FileMetadata> metadata;
};

// How much of each file's metadata a walk keeps.
enum class ScanDetail {
  SizeAndTime,  // `ScanEntry` only
  Full,         // and `ScanResult::metadata`
};

// Called by the final scan commit for each recorded entry with its zero-based
// position in the entry list and its relative path. Runs inside the open write
// transaction, so it must be quick; it cannot fail.
using ScanCommitProgress = std::function<void(std::uint64_t position, std::string_view relative_path)>;

// Hashing progress: bytes of the current file hashed so far and its path.
using HashProgress = std::function<void(std::uint64_t hashed_bytes, std::string_view path)>;

}  // namespace tervox::scanner
