#pragma once
// Fingerprint cache: the content hash of a file kept under its file stamp,
// so that an unchanged file is not read again.
//
// File stamp: "{size}:{mtime}:{creation}:{attributes}:{changed}", unsigned
// decimals.
//   size        length in bytes
//   mtime       last-write time in nanoseconds since the Unix epoch
//   creation    birth time in 100-ns ticks since 1601-01-01 UTC (the count
//               Windows devices keep), 0 where the file system has none
//   attributes  permission bits (a read-only change changes the stamp)
//   changed     status-change time in nanoseconds since the Unix epoch: a
//               file rewritten with its size kept and its modification time
//               restored (`touch -r`, `cp -p` over it) still gets a new stamp,
//               since no tool can set this time back
// Metadata is read through links. A last-write time before 1970 has no stamp.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tervox/foundation/stop_check.h"
#include "tervox/foundation/text_hash.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/io_error.h"
#include "tervox/store/connection.h"
#include "tervox/tervox_file/file_hash.h"

namespace tervox::hash_cache {

inline constexpr std::string_view kChangedDuringFingerprintText = "File changed during fingerprinting";
inline constexpr std::string_view kBeforeEpochText = "second time provided was later than self";

[[nodiscard]] std::expected<std::string, IoError> file_stamp(const std::filesystem::path& path);
// The stamp of a file whose metadata was just read (file_stamp reads it).
[[nodiscard]] std::expected<std::string, IoError> stamp_of(const platform::FileMetadata& meta);

// The cached hash when scope, path and stamp match; otherwise hashes the file
// (with the caller's check after every block), verifies that the stamp did
// not change meanwhile and stores the hash. Store failures come back as
// I/O errors of kind Other carrying the StoreError.
[[nodiscard]] std::expected<std::string, IoError> cached_fingerprint(store::StoreConnection& conn,
                                                                     std::string_view scope,
                                                                     const std::filesystem::path& path,
                                                                     const tervox_file::HashBlockCheck& check);
[[nodiscard]] std::expected<std::string, IoError> cached_fingerprint(store::StoreConnection& conn,
                                                                     std::string_view scope,
                                                                     const std::filesystem::path& path,
                                                                     const StopCheck& stop);

// A cache row to be written: the path as stored (`path_text`), the stamp the
// file had while it was hashed, and the hash.
struct CacheRow {
  std::string path;
  std::string stamp;
  std::string hash;
};
// A file's hash and, when it was computed rather than found, the row that
// would remember it.
struct Measured {
  std::string hash;
  std::optional<CacheRow> row;
};

// The cache rows of one scope, read at once, for a pass that fingerprints
// many of its files: a file whose stamp is the loaded one costs no query.
// Any other file goes through `cached_fingerprint`, which reads and writes
// the store as always; a row loaded earlier answers only for exactly the
// stamp it was stored with, so rows written meanwhile are never contradicted.
class ScopeFingerprints {
 public:
  [[nodiscard]] static std::expected<ScopeFingerprints, store::StoreError> load(store::StoreConnection& conn,
                                                                                std::string_view scope);
  [[nodiscard]] std::expected<std::string, IoError> fingerprint(store::StoreConnection& conn,
                                                                const std::filesystem::path& path,
                                                                const StopCheck& stop) const;
  // `fingerprint` without the write: a pass that may wait on `stop` (a
  // paused queue) stores the rows afterwards with `store_cache_rows`, so no
  // write transaction is open while it waits.
  [[nodiscard]] std::expected<Measured, IoError> measure(store::StoreConnection& conn,
                                                         const std::filesystem::path& path,
                                                         const StopCheck& stop) const;
  // The loaded hash of the file at `path` (its native text) when its row
  // holds `stamp`; safe to call from several threads at once.
  std::optional<std::string> hash_for(std::string_view path, std::string_view stamp) const;

  ScopeFingerprints(ScopeFingerprints&&) = default;
  // The rows live in the arena they came with.
  ScopeFingerprints& operator=(ScopeFingerprints&&) = delete;

 private:
  struct Row {
    std::string_view stamp;
    std::string_view hash;
  };

  explicit ScopeFingerprints(std::string_view scope);
  const Row* row_of(std::string_view path) const;

  std::string scope_;
  std::unique_ptr<TextArena> arena_;  // the rows' texts and nodes
  ViewMap<Row> rows_;                 // path -> its row
};

// Writes the rows in one short transaction of their own.
[[nodiscard]] std::expected<void, store::StoreError> store_cache_rows(store::StoreConnection& conn,
                                                                      std::string_view scope,
                                                                      std::span<const CacheRow> rows);
[[nodiscard]] std::expected<void, store::StoreError> upsert_hash_cache(store::StoreConnection& conn,
                                                                       std::string_view scope, std::string_view path,
                                                                       std::string_view stamp, std::string_view hash);
[[nodiscard]] std::expected<void, store::StoreError> ensure_cache_tables(store::StoreConnection& conn);

// Drops the job's cached hashes and recorded modification times, marks its
// first baseline incomplete and writes a new verification generation, so the
// next pass verifies the whole job again.
[[nodiscard]] std::expected<void, store::StoreError> reset_verification(store::StoreConnection& conn,
                                                                        std::string_view job_id);

// The path of a file as stored in the cache: its bytes, with sequences that
// are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tervox::hash_cache
