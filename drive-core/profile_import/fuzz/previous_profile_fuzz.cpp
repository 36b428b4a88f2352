// Fuzz target of the previous profile's reader (preview_old_profile). The
// first byte picks the form of the input (its lowest bit):
//   0: a description of an old database, built here with SQLite: which
//      columns `sync_jobs` has, then up to five rows, each column's value of
//      a type the next byte picks (a text of the input, a valid text, NULL,
//      an integer, a blob or a real);
//   1: the bytes of the database file itself.
// Promises checked:
//   - the preview never writes: the file keeps its bytes and nothing appears
//     beside it;
//   - a preview of a built database succeeds exactly when every row of this
//     device has a text (valid UTF-8) in every column the reader takes (NULL
//     allowed for remote_root_id) whose values pass parse_profile_fields,
//     and then holds exactly those rows (priority "medium" without the
//     column);
//   - a preview holds folders in ascending id, each passing
//     parse_profile_fields, its fingerprint is profile_fingerprint of them,
//     and its record writes and reads back equal.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tervox/foundation/unicode.h"
#include "tervox/profile_import/previous_profile.h"
#include "tervox/testing/fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;
using tervox::fuzz::broken;
using tervox::fuzz::Input;
using tervox::profile_import::ProfilePreview;
using tervox::profile_import::ProfilePreviewFolder;

// The columns of an old `sync_jobs` table, in the order a row is described.
constexpr std::array<const char*, 8> kColumns = {
    "id", "device_id", "local_path", "remote_root_id", "remote_root_name", "mode", "encryption", "priority"};
// A value that passes the reader for each column.
constexpr std::array<const char*, 8> kGoodValues = {
    "job-1", "local-device", "/home/user/Документы", "root-1", "Документы", "mirror", "encrypted", "high"};
constexpr std::size_t kPriority = 7;
constexpr std::size_t kMostRows = 5;

// One column's value as built: its SQLite type and its bytes.
struct Value {
  int type = SQLITE_NULL;
  std::string bytes;
};
using Row = std::array<Value, kColumns.size()>;

Value value_of(Input& in, std::size_t column) {
  switch (in.byte() % 6) {
    case 0:
      return {SQLITE_TEXT, std::string(in.text(64))};
    case 1:
      return {SQLITE_TEXT, kGoodValues[column]};
    case 2:
      return {};
    case 3:
      return {SQLITE_INTEGER, std::to_string(static_cast<std::int16_t>(in.u16()))};
    case 4:
      return {SQLITE_BLOB, std::string(in.text(16))};
    default:
      return {SQLITE_FLOAT, std::to_string(in.u16() / 7.0)};
  }
}

void run(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) broken("building the database", sql);
}

void insert(sqlite3* db, const Row& row, const std::vector<std::size_t>& present) {
  std::string sql = "INSERT INTO sync_jobs (";
  for (std::size_t i = 0; i < present.size(); ++i) sql += std::string(i ? "," : "") + kColumns[present[i]];
  sql += ") VALUES (";
  for (std::size_t i = 0; i < present.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) broken("preparing an insert", sql);
  for (std::size_t i = 0; i < present.size(); ++i) {
    const Value& v = row[present[i]];
    const int at = static_cast<int>(i + 1);
    const int size = static_cast<int>(v.bytes.size());
    switch (v.type) {
      case SQLITE_TEXT:
        sqlite3_bind_text(stmt, at, v.bytes.data(), size, SQLITE_TRANSIENT);
        break;
      case SQLITE_INTEGER:
        sqlite3_bind_int64(stmt, at, std::stoll(v.bytes));
        break;
      case SQLITE_BLOB:
        sqlite3_bind_blob(stmt, at, v.bytes.data(), size, SQLITE_TRANSIENT);
        break;
      case SQLITE_FLOAT:
        sqlite3_bind_double(stmt, at, std::stod(v.bytes));
        break;
      default:
        sqlite3_bind_null(stmt, at);
    }
  }
  if (sqlite3_step(stmt) != SQLITE_DONE) broken("inserting a row", sql);
  sqlite3_finalize(stmt);
}

// The folder the reader must take from `row`, or none when it must refuse
// the whole preview because of it.
std::optional<ProfilePreviewFolder> expected_folder(const Row& row, bool has_priority) {
  auto text = [&](std::size_t column) -> std::optional<std::string> {
    const Value& v = row[column];
    if (v.type != SQLITE_TEXT || !tervox::is_valid_utf8(v.bytes)) return std::nullopt;
    return v.bytes;
  };
  ProfilePreviewFolder f;
  for (auto [field, column] :
       {std::pair{&f.id, 0}, {&f.local_path, 2}, {&f.root_name, 4}, {&f.mode, 5}, {&f.encryption, 6}}) {
    auto value = text(column);
    if (!value) return std::nullopt;
    *field = std::move(*value);
  }
  if (row[3].type != SQLITE_NULL) {
    f.remote_root_id = text(3);
    if (!f.remote_root_id) return std::nullopt;
  }
  f.priority = "medium";
  if (has_priority) {
    auto priority = text(kPriority);
    if (!priority) return std::nullopt;
    f.priority = std::move(*priority);
  }
  if (!tervox::profile_settings::parse_profile_fields(f)) return std::nullopt;
  return f;
}

auto order_key(const ProfilePreviewFolder& f) {
  return std::tie(f.id, f.local_path, f.remote_root_id, f.root_name, f.mode, f.encryption, f.priority);
}

void check_preview(const ProfilePreview& preview) {
  if (preview.folders.size() > tervox::profile_import::kMaxPreviewFolders) broken("a preview over the limit");
  for (std::size_t i = 0; i < preview.folders.size(); ++i) {
    if (!tervox::profile_settings::parse_profile_fields(preview.folders[i])) broken("a previewed folder that fails");
    if (i > 0 && preview.folders[i].id < preview.folders[i - 1].id) broken("previewed folders out of order");
  }
  auto fingerprint = tervox::profile_import::profile_fingerprint(preview.folders);
  if (!fingerprint || *fingerprint != preview.fingerprint) broken("a fingerprint of other folders");
  auto text = tervox::json::write_record(preview);
  if (!text) broken("a preview does not write");
  tervox::fuzz::read_and_check<ProfilePreview>(*text);
}

std::string file_bytes(const fs::path& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

// Previews `path` and checks that nothing changed on the disk; the preview.
std::optional<ProfilePreview> preview_unchanged(const fs::path& path) {
  const std::string before = file_bytes(path);
  auto preview = tervox::profile_import::preview_old_profile(path);
  if (file_bytes(path) != before) broken("the preview changed the old database");
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    if (entry.path() != path) broken("the preview left a file beside the old database", entry.path().string());
  }
  if (!preview) {
    if (preview.error().text().empty()) broken("a refused preview without a text");
    return std::nullopt;
  }
  check_preview(*preview);
  return std::move(*preview);
}

void built_database(Input& in, const fs::path& path) {
  const std::uint8_t shape = in.byte();
  const bool has_priority = shape & 1;
  const std::optional<std::size_t> left_out = shape & 2 ? std::optional<std::size_t>(in.byte() % 7) : std::nullopt;
  std::vector<std::size_t> present;
  for (std::size_t c = 0; c < kColumns.size(); ++c) {
    if (c != left_out && (c != kPriority || has_priority)) present.push_back(c);
  }
  std::vector<Row> rows(in.byte() % (kMostRows + 1));
  for (Row& row : rows) {
    for (std::size_t c = 0; c < kColumns.size(); ++c) row[c] = value_of(in, c);
  }

  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) broken("opening a new database");
  run(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
  // No column types: each value keeps the type it is inserted with.
  std::string create = "CREATE TABLE sync_jobs (status";
  for (std::size_t c : present) create += std::string(",") + kColumns[c];
  run(db, create + ")");
  for (const Row& row : rows) insert(db, row, present);
  sqlite3_close(db);

  auto preview = preview_unchanged(path);
  if (left_out) {
    if (preview) broken("a preview without a required column");
    return;
  }
  std::vector<ProfilePreviewFolder> expected;
  bool refused = false;
  for (const Row& row : rows) {
    if (row[1].type != SQLITE_TEXT || row[1].bytes != "local-device") continue;
    auto folder = expected_folder(row, has_priority);
    refused |= !folder;
    if (folder) expected.push_back(std::move(*folder));
  }
  if (refused != !preview)
    broken(refused ? "a preview of a folder it must refuse" : "a refused preview of valid folders");
  if (!preview) return;
  auto got = preview->folders;
  auto by_key = [](const auto& a, const auto& b) { return order_key(a) < order_key(b); };
  std::sort(got.begin(), got.end(), by_key);
  std::sort(expected.begin(), expected.end(), by_key);
  if (got != expected) broken("a preview of other folders than the database holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const fs::path folder = tervox::fuzz::scratch_folder() / "com.tervox.drive";
  fs::remove_all(folder);
  fs::create_directory(folder);
  const fs::path path = folder / "drive.sqlite";
  if ((in.byte() & 1) == 0) {
    built_database(in, path);
  } else {
    const std::string_view bytes = in.rest();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) broken("writing the database file");
      std::fclose(f);
    }
    preview_unchanged(path);
  }
  return 0;
}
