#pragma once
// A look-up of the fingerprint cache that never reads the file: for a caller
// that needs the content hash of a file before it reads the file anyway (an
// upload's staging), and hashes it itself when the cache holds none.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/store/connection.h"

namespace tervox::hash_cache {

// The hash the cache holds for `path` in `scope` under the file's current
// stamp; none when it holds no row for the path, the row's stamp is another,
// or the file has no stamp now (it cannot be read, or its last-write time lies
// before 1970): the caller then hashes the file, which reports such a file's
// own failure.
[[nodiscard]] std::expected<std::optional<std::string>, store::StoreError> known_fingerprint(
    store::StoreConnection& conn, std::string_view scope, const std::filesystem::path& path);

}  // namespace tervox::hash_cache
