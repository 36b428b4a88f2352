/*
 * Answers for a file's content hash from stored rows and reads the file only when no row matches
 * its stamp. A request takes the stamp, looks for a row under scope, path text and stamp, and on a
 * miss hashes the file and takes the stamp again before a row is made. The single fingerprint
 * stores that row at once, while measure hands it back for store_cache_rows to write later.
 * ScopeFingerprints puts an in-memory copy of one scope's rows in front of the same path. The
 * remaining functions pass to the store layer, with transactions around the larger writes.
 */
#include "tervox/hash_cache/hash_cache.h"

#include <algorithm>
#include <iterator>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/unicode.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/store/caches.h"
#include "tervox/store/schema.h"

namespace tervox::hash_cache {
namespace {

// Seconds from 1601-01-01 to 1970-01-01 UTC.
constexpr std::int64_t kFiletimeEpochOffsetSeconds = 11644473600;

// Appends `value` in decimal at `out`, returning the end of what it wrote;
// `out` has room for 39 digits (2^128 has 39).
char* put_decimal(char* out, unsigned __int128 value) {
  char digits[39];
  // The remainder gives the lowest digit first, so the buffer fills from its end: 205 is written
  // as 5, 0, 2 and read as "205".
  char* first = std::end(digits);
  // The body runs once even for zero, which gives "0" and not an empty part.
  do {
    *--first = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value > 0);
  return std::copy(first, std::end(digits), out);
}

// Moves the birth time from the 1970 epoch to the 1601 one in 100-ns ticks; 1 s and 250 ns after
// 1970 give 116444736010000002, the last 50 ns being cut off. A missing time and one before 1601
// both give 0.
std::uint64_t creation_ticks(const std::optional<platform::FileTime>& created) {
  if (!created || created->seconds < -kFiletimeEpochOffsetSeconds) return 0;
  // The check above keeps this sum from being negative, so the cast cannot wrap.
  auto since_1601 = static_cast<std::uint64_t>(created->seconds + kFiletimeEpochOffsetSeconds);
  return since_1601 * 10'000'000u + created->nanoseconds / 100u;
}

IoError store_failure(store::StoreError error) { return IoError::wrapping(IoErrorKind::Other, std::move(error)); }

// The shared path of both kinds of check. The check is used only while hashing, so a cached answer
// comes back without asking it.
template <class Check>
std::expected<Measured, IoError> measure_file(store::StoreConnection& conn, std::string_view scope,
                                              const std::filesystem::path& path, const Check& check) {
  // Taken before the file is read, so that a change during hashing shows as a difference from the
  // second stamp.
  auto stamp = TERVOX_TRY(file_stamp(path));
  std::string text = path_text(path);
  auto cached = store::cached_hash(conn, scope, text, stamp);
  if (!cached) return std::unexpected(store_failure(std::move(cached).error()));
  // No row goes with a hash that was found: the store already holds it.
  if (*cached) return Measured{std::move(**cached), std::nullopt};

  auto hash = TERVOX_TRY(tervox_file::sha256_file_cancellable(path, check));
  auto after = TERVOX_TRY(file_stamp(path));
  // The bytes read may mix old and new content, so the hash belongs to neither stamp and must not
  // become a row.
  if (after != stamp) return std::unexpected(IoError(IoErrorKind::Other, std::string(kChangedDuringFingerprintText)));
  // The hash is copied into the row because the result below still needs it.
  CacheRow row{std::move(text), std::move(stamp), hash};
  return Measured{std::move(hash), std::move(row)};
}

template <class Check>
std::expected<std::string, IoError> fingerprint(store::StoreConnection& conn, std::string_view scope,
                                                const std::filesystem::path& path, const Check& check) {
  // A computed hash whose row cannot be written is not returned; the caller gets the store's
  // failure instead.
  Measured measured = TERVOX_TRY(measure_file(conn, scope, path, check));
  if (measured.row) {
    if (auto stored = upsert_hash_cache(conn, scope, measured.row->path, measured.row->stamp, measured.row->hash);
        !stored) {
      return std::unexpected(store_failure(std::move(stored).error()));
    }
  }
  return std::move(measured.hash);
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::expected<std::string, IoError> file_stamp(const std::filesystem::path& path) {
  return stamp_of(TERVOX_TRY(platform::read_file_metadata(path)));
}

std::expected<std::string, IoError> stamp_of(const platform::FileMetadata& meta) {
  if (meta.modified.seconds < 0) return std::unexpected(IoError(IoErrorKind::Other, std::string(kBeforeEpochText)));
  unsigned __int128 mtime =
      static_cast<unsigned __int128>(meta.modified.seconds) * 1'000'000'000u + meta.modified.nanoseconds;
  // The status-change time catches content rewritten with its size kept and
  // its modification time set back; it may lie before 1970 only on a clock
  // that was wrong, which then counts as 0.
  const unsigned __int128 changed =
      meta.changed.seconds < 0
          ? 0
          : static_cast<unsigned __int128>(meta.changed.seconds) * 1'000'000'000u + meta.changed.nanoseconds;
  // Five parts of at most 39 digits and four colons need 199 characters; the text is built from
  // its two ends and needs no terminator.
  char text[5 * 40];
  char* end = put_decimal(text, meta.size);
  using Decimal = unsigned __int128;
  // The order is part of the stored format: stamps are compared as whole texts, so another order
  // would make every stored row miss.
  for (const Decimal part : {mtime, Decimal{creation_ticks(meta.created)}, Decimal{meta.permissions}, changed}) {
    *end++ = ':';
    end = put_decimal(end, part);
  }
  return std::string(text, end);
}

std::expected<std::string, IoError> cached_fingerprint(store::StoreConnection& conn, std::string_view scope,
                                                       const std::filesystem::path& path,
                                                       const tervox_file::HashBlockCheck& check) {
  return fingerprint(conn, scope, path, check);
}

std::expected<std::string, IoError> cached_fingerprint(store::StoreConnection& conn, std::string_view scope,
                                                       const std::filesystem::path& path, const StopCheck& stop) {
  return fingerprint(conn, scope, path, stop);
}

// The map takes its memory from the arena, so arena_ must be declared, and thereby built, before
// rows_. Holding the arena by pointer keeps its address when the object is moved.
ScopeFingerprints::ScopeFingerprints(std::string_view scope)
    : scope_(scope), arena_(std::make_unique<TextArena>()), rows_(arena_->resource()) {}

std::expected<ScopeFingerprints, store::StoreError> ScopeFingerprints::load(store::StoreConnection& conn,
                                                                            std::string_view scope) {
  ScopeFingerprints out(scope);
  TextArena& arena = *out.arena_;
  auto read =
      store::each_cached_hash(conn, scope, [&](std::string_view path, std::string_view stamp, std::string_view hash) {
        // The map's views point into the arena, so they do not depend on the texts handed to this
        // callback.
        out.rows_.emplace(arena.keep(path), Row{arena.keep(stamp), arena.keep(hash)});
      });
  if (!read) return std::unexpected(std::move(read).error());
  return out;
}

const ScopeFingerprints::Row* ScopeFingerprints::row_of(std::string_view path) const {
  // Rows are keyed by path_text; a name that is valid UTF-8 is its own text.
  const auto row = is_valid_utf8(path) ? rows_.find(path) : rows_.find(utf8_lossy(path));
  // The pointer leads into rows_ and is good only as long as this object lives.
  return row == rows_.end() ? nullptr : &row->second;
}

std::optional<std::string> ScopeFingerprints::hash_for(std::string_view path, std::string_view stamp) const {
  const Row* row = row_of(path);
  if (row == nullptr || row->stamp != stamp) return std::nullopt;
  return std::string(row->hash);
}

std::expected<std::string, IoError> ScopeFingerprints::fingerprint(store::StoreConnection& conn,
                                                                   const std::filesystem::path& path,
                                                                   const StopCheck& stop) const {
  // A path without a loaded row skips this stamp, as the call below takes its own. With a row, a
  // file that has no stamp fails here.
  if (const Row* row = row_of(path.native())) {
    auto stamp = TERVOX_TRY(file_stamp(path));
    if (stamp == row->stamp) return std::string(row->hash);
  }
  // Also reached when the loaded stamp is out of date; the store is then asked afresh and may hold
  // a newer row.
  return cached_fingerprint(conn, scope_, path, stop);
}

std::expected<Measured, IoError> ScopeFingerprints::measure(store::StoreConnection& conn,
                                                            const std::filesystem::path& path,
                                                            const StopCheck& stop) const {
  if (const Row* row = row_of(path.native())) {
    auto stamp = TERVOX_TRY(file_stamp(path));
    if (stamp == row->stamp) return Measured{std::string(row->hash), std::nullopt};
  }
  // The loaded rows are not updated, so measuring the same file again before its row is stored
  // hashes it again.
  return measure_file(conn, scope_, path, stop);
}

std::expected<void, store::StoreError> store_cache_rows(store::StoreConnection& conn, std::string_view scope,
                                                        std::span<const CacheRow> rows) {
  // With nothing to write no transaction is opened, so no write lock is taken.
  if (rows.empty()) return {};
  // Immediate takes SQLite's write lock at the start, not at the first write. A row that fails
  // returns before the commit.
  auto tx = TERVOX_TRY(conn.begin(store::TransactionKind::Immediate));
  for (const CacheRow& row : rows) TERVOX_TRY(upsert_hash_cache(conn, scope, row.path, row.stamp, row.hash));
  return tx.commit();
}

std::expected<void, store::StoreError> upsert_hash_cache(store::StoreConnection& conn, std::string_view scope,
                                                         std::string_view path, std::string_view stamp,
                                                         std::string_view hash) {
  return store::upsert_cached_hash(conn, scope, path, stamp, hash);
}

std::expected<void, store::StoreError> ensure_cache_tables(store::StoreConnection& conn) {
  return store::ensure_cache_tables_schema(conn);
}

std::expected<void, store::StoreError> reset_verification(store::StoreConnection& conn, std::string_view job_id) {
  // The tables must exist before the reset touches their rows, also in a store where nothing was
  // cached yet.
  TERVOX_TRY(ensure_cache_tables(conn));
  auto tx = TERVOX_TRY(conn.begin());
  TERVOX_TRY(store::reset_verification_rows(conn, job_id));
  return tx.commit();
}

}  // namespace tervox::hash_cache
