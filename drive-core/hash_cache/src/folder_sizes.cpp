#include "tervox/hash_cache/folder_sizes.h"

#include <limits>
#include <map>
#include <string>

#include "tervox/foundation/expected.h"
#include "tervox/hash_cache/hash_cache.h"

namespace tervox::hash_cache {
namespace {

struct FolderSize {
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Every ancestor folder of every file, the job folder included, in byte order.
std::map<std::string, FolderSize> sum_folders(const scanner::ScanResult& scan) {
  std::map<std::string, FolderSize> folders;
  for (const auto& entry : scan.entries) {
    std::string_view p = entry.relative_path;
    for (;;) {
      auto cut = p.rfind('/');
      p = cut == std::string_view::npos ? std::string_view() : p.substr(0, cut);
      auto& size = folders[std::string(p)];
      size.bytes = saturating_add(size.bytes, entry.byte_size);
      ++size.file_count;
      if (p.empty()) break;
    }
  }
  return folders;
}

// Writes only the rows that differ from `folders`: an unchanged folder tree
// costs one read and no write.
std::expected<void, store::StoreError> write_rows(store::StoreConnection& conn, std::string_view job_id,
                                                  const std::map<std::string, FolderSize>& folders) {
  std::map<std::string, FolderSize> stored;
  TERVOX_TRY(conn.query_each(
      "SELECT path, bytes, file_count FROM folder_size_cache WHERE job_id=?1",
      [&](const store::Statement& row) -> std::expected<void, store::StoreError> {
        std::string path = TERVOX_TRY(row.column<std::string>(0));
        const FolderSize size{TERVOX_TRY(row.column<std::uint64_t>(1)), TERVOX_TRY(row.column<std::uint64_t>(2))};
        stored.emplace(std::move(path), size);
        return {};
      },
      job_id));
  auto remove = TERVOX_TRY(conn.prepare("DELETE FROM folder_size_cache WHERE job_id=?1 AND path=?2"));
  for (const auto& [path, size] : stored) {
    if (folders.contains(path)) continue;
    TERVOX_TRY(remove.bind(job_id, path));
    TERVOX_TRY(remove.run());
  }
  auto upsert = TERVOX_TRY(
      conn.prepare("INSERT INTO folder_size_cache(job_id, path, bytes, file_count) VALUES(?1, ?2, ?3, ?4) "
                   "ON CONFLICT(job_id, path) DO UPDATE SET bytes=excluded.bytes, file_count=excluded.file_count"));
  for (const auto& [path, size] : folders) {
    const auto old = stored.find(path);
    if (old != stored.end() && old->second.bytes == size.bytes && old->second.file_count == size.file_count) continue;
    TERVOX_TRY(upsert.bind(job_id, path, size.bytes, size.file_count));
    TERVOX_TRY(upsert.run());
  }
  return {};
}

}  // namespace

std::expected<void, store::StoreError> rebuild_folder_sizes(store::StoreConnection& conn, std::string_view job_id,
                                                            const scanner::ScanResult& scan) {
  TERVOX_TRY(ensure_cache_tables(conn));
  const auto folders = sum_folders(scan);
  auto tx = TERVOX_TRY(conn.begin());
  TERVOX_TRY(write_rows(conn, job_id, folders));
  return tx.commit();
}

}  // namespace tervox::hash_cache
