#include "tervox/profile_import/previous_profile.h"

#include <set>
#include <system_error>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/sha256.h"
#include "tervox/foundation/unicode.h"
#include "tervox/platform/io_error.h"
#include "tervox/store/connection.h"

namespace tervox::profile_import {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoProfilesDirText = "Не найден каталог профилей";
constexpr const char* kChosenNotFoundText = "Старый drive.sqlite не найден. Выберите файл вручную.";
constexpr const char* kCurrentProfileText =
    "Это текущий пилотный профиль, а не прежний. Выберите com.tervox.drive/drive.sqlite.";
constexpr const char* kPreviewNotFoundText = "Старый drive.sqlite не найден. Выберите файл профиля вручную.";
constexpr const char* kCannotOpenPrefix = "Не удалось открыть старый профиль только для чтения: ";
constexpr const char* kMissingColumnPrefix = "Неподдерживаемая схема старого профиля: нет ";
constexpr const char* kTooManyFoldersText = "В профиле больше 2000 папок: автоматический импорт остановлен";

// Columns the old `sync_jobs` table must have, in the order they are checked.
constexpr const char* kRequiredColumns[] = {"id",        "device_id",        "local_path", "remote_root_id",
                                            "remote_root_name", "mode", "encryption"};

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The canonical form of `path`; `failure_text` when it does not resolve, or
// the file system's error when that is empty.
std::expected<fs::path, ProfileImportError> canonical_or(const fs::path& path, std::string failure_text) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  if (failure_text.empty()) return std::unexpected(IoError::from_errno(ec.value()));
  return std::unexpected(std::move(failure_text));
}

// One column of a folder row: a text, exactly as stored. A NULL or a value of
// another type fails as the engine's layer reports a conversion.
std::expected<std::string, ProfileImportError> text_column(const store::Statement& row, int index, const char* name) {
  auto value = TERVOX_TRY(row.column<std::optional<std::string>>(index));
  if (!value.has_value()) {
    return std::unexpected(std::string("Invalid column type Null at index: ") + std::to_string(index) +
                           ", name: " + name);
  }
  if (!is_valid_utf8(*value)) {
    return std::unexpected(std::string("Invalid UTF-8 text at index: ") + std::to_string(index) + ", name: " + name);
  }
  return std::move(*value);
}

std::expected<std::optional<std::string>, ProfileImportError> optional_text_column(const store::Statement& row,
                                                                                   int index, const char* name) {
  auto value = TERVOX_TRY(row.column<std::optional<std::string>>(index));
  if (value.has_value() && !is_valid_utf8(*value)) {
    return std::unexpected(std::string("Invalid UTF-8 text at index: ") + std::to_string(index) + ", name: " + name);
  }
  return value;
}

// The preview's reads of the old profile's folders and their settings, inside the
// read-only transaction.
std::expected<std::vector<ProfilePreviewFolder>, ProfileImportError> read_folders(store::StoreConnection& conn) {
  std::set<std::string> columns;
  auto listed = conn.query_each(
      "PRAGMA table_info(sync_jobs)",
      [&](const store::Statement& row) -> std::expected<void, store::StoreError> {
        columns.insert(TERVOX_TRY(row.column<std::string>(1)));
        return {};
      });
  if (!listed) return std::unexpected(std::move(listed).error());
  for (const char* column : kRequiredColumns) {
    if (!columns.contains(column)) return std::unexpected(std::string(kMissingColumnPrefix) + column);
  }
  // The column list is one of two fixed texts, never taken from the file.
  const std::string sql = std::string("SELECT id,local_path,remote_root_id,remote_root_name,mode,encryption,") +
                          (columns.contains("priority") ? "priority" : "'medium'") +
                          " FROM sync_jobs WHERE device_id='local-device' ORDER BY id LIMIT " +
                          std::to_string(kMaxPreviewFolders + 1);
  std::vector<ProfilePreviewFolder> folders;
  // A row that does not read ends the query with its own error; the store
  // is given a stand-in that the query passes back.
  std::optional<ProfileImportError> row_error;
  auto read = conn.query_each(sql, [&](const store::Statement& row) -> std::expected<void, store::StoreError> {
    auto folder = [&]() -> std::expected<ProfilePreviewFolder, ProfileImportError> {
      ProfilePreviewFolder f;
      f.id = TERVOX_TRY(text_column(row, 0, "id"));
      f.local_path = TERVOX_TRY(text_column(row, 1, "local_path"));
      f.remote_root_id = TERVOX_TRY(optional_text_column(row, 2, "remote_root_id"));
      f.root_name = TERVOX_TRY(text_column(row, 3, "remote_root_name"));
      f.mode = TERVOX_TRY(text_column(row, 4, "mode"));
      f.encryption = TERVOX_TRY(text_column(row, 5, "encryption"));
      f.priority = TERVOX_TRY(text_column(row, 6, "priority"));
      return f;
    }();
    if (!folder) {
      row_error = std::move(folder).error();
      return std::unexpected(store::StoreError::invalid_query(row_error->text()));
    }
    folders.push_back(std::move(*folder));
    return {};
  });
  if (row_error) return std::unexpected(std::move(*row_error));
  if (!read) return std::unexpected(std::move(read).error());
  if (folders.size() > kMaxPreviewFolders) return std::unexpected(std::string(kTooManyFoldersText));
  for (const auto& folder : folders) TERVOX_TRY(profile_settings::parse_profile_fields(folder));
  return folders;
}

}  // namespace

std::expected<fs::path, ProfileImportError> previous_profile_database(const fs::path& data_dir) {
  fs::path parent = data_dir.parent_path();
  if (parent.empty() || parent == data_dir) return std::unexpected(std::string(kNoProfilesDirText));
  return parent / kPreviousProfileDirName / kProfileDatabaseName;
}

std::expected<ProfileInfo, ProfileImportError> profile_info_of(const fs::path& data_dir) {
  fs::path previous = TERVOX_TRY(previous_profile_database(data_dir));
  std::error_code ec;
  bool exists = fs::is_regular_file(previous, ec);
  return ProfileInfo{
      .current_profile = utf8_lossy((data_dir / kProfileDatabaseName).native()),
      .previous_profile = utf8_lossy(previous.native()),
      .previous_exists = exists && !ec,
  };
}

std::expected<fs::path, ProfileImportError> validate_previous_profile(const fs::path& data_dir,
                                                                      const std::optional<std::string>& chosen) {
  fs::path candidate;
  if (chosen && !is_blank(*chosen)) {
    candidate = *chosen;
  } else {
    candidate = TERVOX_TRY(previous_profile_database(data_dir));
  }
  fs::path canonical = TERVOX_TRY(canonical_or(candidate, kChosenNotFoundText));
  fs::path current = TERVOX_TRY(canonical_or(data_dir / kProfileDatabaseName, ""));
  if (canonical == current) return std::unexpected(std::string(kCurrentProfileText));
  return canonical;
}

std::expected<ProfilePreview, ProfileImportError> preview_old_profile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return std::unexpected(std::string(kPreviewNotFoundText));
  fs::path canonical = TERVOX_TRY(canonical_or(path, ""));

  // A database at rest (no -wal or -journal file beside it: no connection
  // holds it for writing and no write was cut short) is read as immutable, so
  // the preview creates nothing beside it: a read-only open of a database in
  // WAL mode would leave its -shm file in the old profile's folder, and fail
  // where that folder cannot be written. A database in use is read through
  // the side files its writer keeps.
  const auto beside = [&](const char* suffix) {
    std::error_code ec;  // a file that cannot be looked at counts as there
    return fs::exists(canonical.string() + suffix, ec) || ec;
  };
  auto opened = beside("-wal") || beside("-journal") ? store::StoreConnection::open_read_only(canonical.string())
                                                     : store::StoreConnection::open_immutable(canonical.string());
  if (!opened) return std::unexpected(kCannotOpenPrefix + opened.error().text());
  store::StoreConnection conn = std::move(*opened);
  TERVOX_TRY(conn.set_busy_timeout_ms(kPreviousProfileBusyTimeoutMs));
  TERVOX_TRY(conn.execute_batch("PRAGMA query_only=1"));
  // Dropping the transaction rolls it back, on success and on every failure.
  auto transaction = TERVOX_TRY(conn.begin(store::TransactionKind::Deferred));

  ProfilePreview preview;
  preview.source_path = utf8_lossy(canonical.native());
  preview.folders = TERVOX_TRY(read_folders(conn));
  preview.fingerprint = TERVOX_TRY(profile_fingerprint(preview.folders));
  return preview;
}

std::expected<std::string, json::WriteError> profile_fingerprint(const std::vector<ProfilePreviewFolder>& folders) {
  return sha256_hex(TERVOX_TRY(json::write_record(folders)));
}

}  // namespace tervox::profile_import
