// Texts that are stored keys: the reasons of the pending rows a two-way run
// stores, as this and earlier versions stored them. A blocked file's row is
// found again by a fingerprint hashed from its reason, and a content
// conflict's row is told from a blocked one by its reason, so a rewording of
// any of these texts drops every stored answer and pending conflict at the
// next run. The rows below are literals as the store holds them today; a
// change of any text, of the quoting or of the hash makes this test fail.

#include <sys/stat.h>

#include <fstream>

#include "tervox/two_way/blocked_paths.h"
#include "tervox/two_way/conflicts.h"
#include "two_way_fixture.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;

struct StoredRow {
  std::string path;
  std::string fingerprint;
  std::string reason;
  std::string resolution;
  friend bool operator==(const StoredRow&, const StoredRow&) = default;
  friend std::ostream& operator<<(std::ostream& os, const StoredRow& r) {
    return os << r.path << " | " << r.fingerprint << " | " << r.reason << " | " << r.resolution;
  }
};

const std::string kLongName(256, 'x');  // one byte over a name's limit

// One row for each of the seven reasons of a blocked file, each answered,
// and an answered content conflict (whose fingerprint is made from the two
// versions in conflict, not from a text), by path.
std::vector<StoredRow> rows_stored_today() {
  return {
      {"bad\xEF\xBF\xBD.txt", "eb1b43cf7c147798edff98fc6a7377ecee7982c082b4be11fb74a4cf3ffb700f",
       "Имя «bad\xEF\xBF\xBD.txt» записано не в UTF-8 и не синхронизируется; переименуйте файл", "local"},
      {"dir", "8c0b4c961e0659340f1486023366abf782441f11b03709693ed78d326358de6f",
       "На месте файла «dir» на этом ПК папка; файл и папка оставлены как есть", "remote"},
      {"doc.txt", "0f5e7d2c3b1a0f5e7d2c3b1a0f5e7d2c3b1a0f5e7d2c3b1a0f5e7d2c3b1a0f5e",
       "Обе стороны изменились либо нет подтверждённой общей версии. Выберите локальную, серверную или сохраните обе",
       "both"},
      {"docs/a?b.txt", "08cf2e911fb6d3beb3b986edf8ccff7b6226571d048da396e6c6cccd38cb4b3a",
       "Недопустимый путь синхронизации «docs/a?b.txt»: такое имя недопустимо на других устройствах; переименуйте файл",
       "local"},
      {"f/x.txt", "335e8dfd681ffe880ea0fba4cc58f27cdf2862e3acff48b917cec0aff6f1c669",
       "Файл «f/x.txt» не записан: «f» на этом ПК не папка; оба оставлены как есть", "remote"},
      {"long/" + kLongName, "6c8956568c5243cde205a1acd2bf6c675b70970962c93e7b7f69b9a94568ebb6",
       "Путь «long/" + kLongName + "» слишком длинный для файловой системы этого ПК; файл не синхронизируется",
       "local"},
      {"p", "796a53e614ca505f5a5a70504277fd0568ae65974051e37f0abe8bc8f625ceba",
       "На месте файла «p» на этом ПК особый файл (не обычный); оба оставлены как есть", "both"},
      {"report.txt", "fd01af2e9472a03b6bd4a158913a41d2c5d6c96d46b1f0dae3e6363b81ae9ab7",
       "Имена файлов совпадают без учёта регистра: «report.txt» и «Report.txt»; переименуйте один из них", "local"},
  };
}

class StoredKeys : public testing::TwoWayStoreTest {
 protected:
  std::vector<StoredRow> stored_rows() {
    std::vector<StoredRow> rows;
    auto read = conn_->query_each(
        "SELECT path,fingerprint,reason,ifnull(resolution,'') FROM two_way_conflicts WHERE job_id='job' ORDER BY path",
        [&](const store::Statement& row) -> std::expected<void, store::StoreError> {
          rows.push_back(StoredRow{TERVOX_TRY(row.column<std::string>(0)), TERVOX_TRY(row.column<std::string>(1)),
                                   TERVOX_TRY(row.column<std::string>(2)), TERVOX_TRY(row.column<std::string>(3))});
          return {};
        });
    EXPECT_TRUE(read) << read.error().text();
    return rows;
  }
};

// A run over the same files finds each blocked file under its stored
// fingerprint and reason, keeps every answer, and keeps the content
// conflict as what it is.
TEST_F(StoredKeys, ARunKeepsTheRowsStoredTodayWithTheirAnswers) {
  EXPECT_EQ(kConflictReason,
            "Обе стороны изменились либо нет подтверждённой общей версии. Выберите локальную, серверную или сохраните "
            "обе");
  const fs::path root = scratch_.path / "root";
  fs::create_directories(root / "dir");
  std::ofstream(root / "f") << "a file where a folder must be";
  ASSERT_EQ(::mkfifo((root / "p").c_str(), 0600), 0);
  add_job("job", root.string(), "root-1");
  for (const StoredRow& r : rows_stored_today()) {
    exec_bound(
        "INSERT INTO two_way_conflicts(job_id,path,fingerprint,reason,remote_copy,resolution) "
        "VALUES('job',?1,?2,?3,NULL,?4)",
        r.path, r.fingerprint, r.reason, r.resolution);
  }

  const std::string hash(64, 'a');
  const std::map<std::string, std::string> local = {
      {"Report.txt", hash}, {"report.txt", hash}, {"docs/a?b.txt", hash}, {"long/" + kLongName, hash}};
  const std::vector<SyncEntry> remote = {
      {"id-dir", 1, "dir", 1, hash}, {"id-f", 1, "f/x.txt", 1, hash}, {"id-p", 1, "p", 1, hash}};
  const std::vector<std::string> not_utf8 = {"bad\xEF\xBF\xBD.txt"};
  const auto blocked = find_blocked(root, not_utf8, local, remote, {});
  ASSERT_TRUE(blocked) << blocked.error().text();

  // What the run finds is what the rows hold.
  std::vector<StoredRow> expected = rows_stored_today();
  std::erase_if(expected, [](const StoredRow& r) { return r.path == "doc.txt"; });
  std::vector<StoredRow> found;
  for (const BlockedFile& f : blocked->files) {
    const auto stored = std::ranges::find(expected, f.path, &StoredRow::path);
    found.push_back(StoredRow{f.path, f.fingerprint, f.reason, stored == expected.end() ? "" : stored->resolution});
  }
  EXPECT_EQ(found, expected);

  ASSERT_TRUE(record_blocked_files(*conn_, "job", blocked->files));
  EXPECT_EQ(stored_rows(), rows_stored_today());
}

}  // namespace
}  // namespace tervox::two_way
