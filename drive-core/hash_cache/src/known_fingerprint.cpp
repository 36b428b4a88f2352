/*
 * Looks up a stored hash by the file's current stamp, reading metadata but no content.
 */
#include "tervox/hash_cache/known_fingerprint.h"

#include "tervox/foundation/expected.h"
#include "tervox/foundation/sha256.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/store/caches.h"

namespace tervox::hash_cache {

std::expected<std::optional<std::string>, store::StoreError> known_fingerprint(store::StoreConnection& conn,
                                                                               std::string_view scope,
                                                                               const std::filesystem::path& path) {
  const auto stamp = file_stamp(path);
  // Not an error here: without a stamp no row can match, and the caller learns the cause when it
  // hashes the file. A failing store, however, is reported.
  if (!stamp) return std::nullopt;
  auto cached = TERVOX_TRY(store::cached_hash(conn, scope, path_text(path), *stamp));
  // A row in any other form than the cache writes is no fingerprint.
  if (cached && !is_sha256_hex(*cached)) return std::nullopt;
  return cached;
}

}  // namespace tervox::hash_cache
