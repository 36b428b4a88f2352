#include <optional>
#include <string>
#include <utility>

#include "tervox/app_state/app_state.h"
#include "tervox/store/uploads.h"
#include "tervox/tervox_file/upload_staging.h"

namespace tervox::app_state {

std::expected<int, store::StoreError> sweep_staging(store::StoreConnection& conn,
                                                    const std::filesystem::path& staging_dir) {
  std::optional<store::StoreError> failed;
  auto swept = tervox_file::sweep_staging_folder(
      staging_dir, [&](std::string_view operation_id) -> std::expected<bool, IoError> {
        auto over = store::operation_is_over(conn, operation_id);
        if (!over) {
          failed = std::move(over).error();
          return std::unexpected(IoError(IoErrorKind::Other, failed->text()));
        }
        return *over;
      });
  if (failed) return std::unexpected(std::move(*failed));
  // The folder could not be listed: nothing was swept, and nothing is lost
  // but room; the next start tries again.
  if (!swept) return 0;
  return *swept;
}

}  // namespace tervox::app_state
