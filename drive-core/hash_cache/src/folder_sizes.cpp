#include "tervox/hash_cache/folder_sizes.h"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The entries come in path order, so the files of one folder follow each
// other: its chain of ancestors is looked up once per folder, not per file.
std::map<std::string, FolderSize> sum_folders(const scanner::ScanResult& scan) {
  std::map<std::string, FolderSize> folders;
  std::optional<std::string_view> folder;  // of the previous entry
  std::vector<FolderSize*> chain;          // its ancestors, itself first
  for (const auto& entry : scan.entries) {
    const std::string_view path = entry.relative_path;
    const auto last_cut = path.rfind('/');
    const std::string_view own = last_cut == std::string_view::npos ? std::string_view() : path.substr(0, last_cut);
    if (!folder || *folder != own) {
      folder = own;
      chain.clear();
      std::string_view p = path;
      for (;;) {
        auto cut = p.rfind('/');
        p = cut == std::string_view::npos ? std::string_view() : p.substr(0, cut);
        chain.push_back(&folders[std::string(p)]);
        if (p.empty()) break;
      }
    }
    for (FolderSize* size : chain) {
      size->bytes = saturating_add(size->bytes, entry.byte_size);
      ++size->file_count;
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
