#include "tervox/hash_cache/folder_sizes.h"

#include <limits>
#include <map>
#include <string>

#include "tervox/foundation/expected.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/store/caches.h"

namespace tervox::hash_cache {
namespace {

using store::FolderSize;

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

}  // namespace

std::expected<void, store::StoreError> rebuild_folder_sizes(store::StoreConnection& conn, std::string_view job_id,
                                                            const scanner::ScanResult& scan) {
  TERVOX_TRY(ensure_cache_tables(conn));
  const auto folders = sum_folders(scan);
  auto tx = TERVOX_TRY(conn.begin());
  TERVOX_TRY(store::replace_folder_sizes(conn, job_id, folders));
  return tx.commit();
}

}  // namespace tervox::hash_cache
