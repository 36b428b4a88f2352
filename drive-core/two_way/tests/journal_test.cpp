#include "tervox/two_way/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "files.h"
#include "tervox/foundation/unicode.h"
#include "tervox/two_way/local_files.h"
#include "two_way_fixture.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string kOld = "old content";
const std::string kNew = "new content";
const std::string kOther = "edited meanwhile";
std::string H(const std::string& s) { return operation_id_hash(s); }

class Journal : public testing::TwoWayStoreTest {
 protected:
  void SetUp() override {
    TwoWayStoreTest::SetUp();
    fs::create_directories(root_);
    fs::create_directories(state_);
    add_job("job", root_.string(), "r1");
  }
  void insert(const JournalRecord& r) {
    exec_bound("INSERT INTO two_way_journal VALUES('job',?1,?2,?3,?4,?5,?6,?7)", r.path, r.old_hash, r.new_hash,
               r.stage, r.backup, r.entry, r.new_path);
  }
  std::string entry_json(const std::string& path) {
    return write_sync_entry(SyncEntry{"f1", 2, path, kNew.size(), H(kNew)}).value();
  }
  std::string stage_path() const { return (scratch_.path / "stage").string(); }
  std::string backup_path() const { return (state_ / "backup").string(); }

  fs::path root_ = scratch_.path / "root";
  fs::path state_ = scratch_.path / "state";
};

// Every row kind of the journal against every state its target can be in.
TEST_F(Journal, RecoveryRowKindTable) {
  enum Kind { Change, Deletion, Move, CaseOnlyMove };
  struct Case {
    const char* what;
    Kind kind;
    std::optional<std::string> target;  // content at the row's target before recovery
    std::optional<std::string> source;  // moves: content at the old path
    std::optional<std::string> stage;
    int answer;         // deletions: the stored answer, 1 approved, 0 refused, -1 none
    std::string error;  // empty: the row finishes
    std::optional<std::string> target_after;
    std::optional<std::string> source_after;
  } cases[] = {
      {"change, target already new", Change, kNew, {}, kNew, -1, "", kNew, {}},
      {"change, target still old", Change, kOld, {}, kNew, -1, "", kNew, {}},
      {"change, target edited",
       Change,
       kOther,
       {},
       kNew,
       -1,
       "Незавершённое применение «dir/a.txt»: локальный файл изменён. Резервная копия сохранена",
       kOther,
       {}},
      {"change, stage corrupt", Change, kOld, {}, kOther, -1, std::string(kStagingCorruptText), kOld, {}},
      {"deletion, target gone", Deletion, {}, {}, {}, -1, "", {}, {}},
      {"deletion, not approved",
       Deletion,
       kOld,
       {},
       {},
       -1,
       "Удаление «dir/a.txt» ожидает подтверждения. Файл сохранён",
       kOld,
       {}},
      {"deletion, approved", Deletion, kOld, {}, {}, 1, "", {}, {}},
      {"deletion, refused: the file stays", Deletion, kOld, {}, {}, 0, "", kOld, {}},
      {"deletion, approved but edited",
       Deletion,
       kOther,
       {},
       {},
       1,
       "Незавершённое применение «dir/a.txt»: локальный файл изменён. Резервная копия сохранена",
       kOther,
       {}},
      {"move, target already new", Move, kNew, kOld, kNew, -1, "", kNew, {}},
      {"move, target absent", Move, {}, kOld, kNew, -1, "", kNew, {}},
      {"move, source already backed up", Move, {}, {}, kNew, -1, "", kNew, {}},
      {"move, target taken", Move, kOther, kOld, kNew, -1,
       "Незавершённое применение «dir/a.txt»: локальный файл изменён. Резервная копия сохранена", kOther, kOld},
      {"move, source edited", Move, {}, kOther, kNew, -1, std::string(kMoveSourceChangedText), kNew, kOther},
      {"case-only move of two files", CaseOnlyMove, {}, kOld, kNew, -1, "", kNew, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM two_way_journal; DELETE FROM sync_deletion_requests; DELETE FROM two_way_baseline;");
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::remove(stage_path());
    const std::string old_path = c.kind == CaseOnlyMove ? "dir/A.txt" : "dir/a.txt";
    const std::string new_path = c.kind == Move ? "moved/b.txt" : "dir/a.txt";
    const std::string target_path = c.kind == Move || c.kind == CaseOnlyMove ? new_path : old_path;
    if (c.target) write_file(root_ / target_path, *c.target);
    if (c.source) write_file(root_ / old_path, *c.source);
    if (c.stage) write_file(stage_path(), *c.stage);
    exec(
        "INSERT INTO two_way_baseline VALUES('job','f1','{\"file_id\":\"f1\",\"revision\":1,\"path\":\"dir/a.txt\","
        "\"size\":1,\"hash\":null}')");

    JournalRecord row{old_path, H(kOld), std::nullopt, std::nullopt, backup_path(), std::nullopt, std::nullopt};
    if (c.kind != Deletion) {
      row.new_hash = H(kNew);
      row.stage = stage_path();
      row.entry = entry_json(new_path);
    }
    if (c.kind == Move || c.kind == CaseOnlyMove) row.new_path = new_path;
    insert(row);
    if (c.answer >= 0) {
      exec_bound("INSERT INTO sync_deletion_requests VALUES('job',?1,?2,'r',?3)", old_path,
                 H("journal-local|" + old_path + "|Some(\"" + H(kOld) + "\")"), c.answer);
    }

    for (int round = 0; round < 2; ++round) {  // a second recovery gives the same result
      auto r = recover_journal(*conn_, "job", root_);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().text();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
      }
    }
    EXPECT_EQ(read_file(root_ / target_path), c.target_after);
    if (c.kind == Move || c.kind == CaseOnlyMove) {
      EXPECT_EQ(read_file(root_ / old_path), c.source_after);
    }
    const bool finished = c.error.empty();
    EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_journal"), finished ? 0 : 1);
    if (finished && c.kind == Deletion) {
      // A refused deletion leaves the agreed entry and the answer for the passes.
      EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_baseline"), c.answer == 0 ? 1 : 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM sync_deletion_requests"), c.answer == 0 ? 1 : 0);
    }
    if (finished && c.kind != Deletion) {
      EXPECT_EQ(text("SELECT entry FROM two_way_baseline WHERE file_id='f1'"), entry_json(new_path));
    }
    if (c.error.starts_with("Удаление")) {
      EXPECT_EQ(text("SELECT reason || '|' || ifnull(approved,'NULL') FROM sync_deletion_requests"),
                std::string(kUnfinishedDeletionReason) + "|NULL");
    }
  }
}

TEST_F(Journal, EmptyJournalSucceeds) { EXPECT_TRUE(recover_journal(*conn_, "job", root_)); }

TEST_F(Journal, ApplyLocalChange) {
  const SyncEntry entry{"f1", 2, "a.txt", kNew.size(), H(kNew)};
  // Over an existing file: a backup with its note, then the new content.
  write_file(root_ / "a.txt", kOld);
  write_file(stage_path(), kNew);
  ASSERT_TRUE(apply_local_change(*conn_, "job", root_, "a.txt", H(kOld), StagedChange{stage_path(), entry}, state_));
  EXPECT_EQ(read_file(root_ / "a.txt"), kNew);
  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_journal"), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(state_)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex("[0-9a-f]{32}-" + H("a.txt")));
  EXPECT_EQ(names[1], names[0] + ".json");
  EXPECT_EQ(read_file(state_ / names[0]), kOld);

  struct Refusal {
    const char* what;
    std::string path;
    std::optional<std::string> expected;
    std::string error;
  } refusals[] = {
      {"vanished since planning", "gone.txt", H(kOld), std::string(kLocalChangedText)},
      {"appeared since planning", "a.txt", std::nullopt, std::string(kLocalChangedText)},
      {"other content", "a.txt", H(kOld), std::string(kLocalChangedText)},
      {"bad path", "a/../b", std::nullopt, std::string(kInvalidSyncPathText)},
  };
  for (const Refusal& r : refusals) {
    auto result = apply_local_change(*conn_, "job", root_, r.path, r.expected, std::nullopt, state_);
    ASSERT_FALSE(result) << r.what;
    EXPECT_EQ(result.error().text(), r.error) << r.what;
  }
  EXPECT_EQ(read_file(root_ / "a.txt"), kNew);

  // A download onto a new path: no backup, no note.
  write_file(stage_path(), kNew);
  ASSERT_TRUE(apply_local_change(*conn_, "job", root_, "sub/new.txt", std::nullopt,
                                 StagedChange{stage_path(), SyncEntry{"f2", 1, "sub/new.txt", kNew.size(), H(kNew)}},
                                 state_));
  EXPECT_EQ(read_file(root_ / "sub/new.txt"), kNew);
  EXPECT_EQ(std::distance(fs::directory_iterator(state_), fs::directory_iterator()), 2);

  // A folder or a FIFO at the target: refused at once, naming it (the FIFO
  // is never opened for a blocking read), no row, the entry left as it is.
  fs::create_directories(root_ / "folder");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  for (const char* name : {"folder", "pipe"}) {
    auto special =
        apply_local_change(*conn_, "job", root_, name, std::nullopt,
                           StagedChange{stage_path(), SyncEntry{"f3", 1, name, kNew.size(), H(kNew)}}, state_);
    ASSERT_FALSE(special) << name;
    EXPECT_EQ(special.error().text(), not_a_regular_file_text((fs::canonical(root_) / name).string()));
  }
  EXPECT_TRUE(fs::is_directory(root_ / "folder"));
  EXPECT_TRUE(fs::is_fifo(root_ / "pipe"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_journal"), 0);

  // A second pending change of one path fails on the key.
  insert(JournalRecord{"b.txt", std::nullopt, std::nullopt, std::nullopt, backup_path(), std::nullopt, std::nullopt});
  write_file(root_ / "b.txt", kOld);
  auto twice = apply_local_change(*conn_, "job", root_, "b.txt", H(kOld), std::nullopt, state_);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), TwoWayErrorKind::Store);
}

// A folder at the target whose name holds direction controls is named
// isolated inside its «», so that it reorders nothing of the rest of the text;
// each component of its path on its own, so that a folder's name above it
// reorders nothing of the rest of the path either.
TEST_F(Journal, AFolderInTheWayIsNamedIsolated) {
  write_file(stage_path(), kNew);
  std::vector<std::pair<std::string, std::string>> cases;  // the relative path, and how it is shown
  for (const std::string name : {"Счёт\u202Efdp.exe", "x\u2066y", "x\u2067y", "x\u2068y", "x\u2069y", "a\u200Fb"}) {
    cases.emplace_back(name, bidi_isolated(name));
  }
  cases.emplace_back("Счёт\u202Efdp.exe/Отчёты", "\u2068Счёт\u202Efdp.exe\u2069/Отчёты");
  for (const auto& [name, shown] : cases) {
    SCOPED_TRACE(name);
    ASSERT_NE(shown, name);
    fs::create_directories(root_ / name);
    auto special =
        apply_local_change(*conn_, "job", root_, name, std::nullopt,
                           StagedChange{stage_path(), SyncEntry{"f3", 1, name, kNew.size(), H(kNew)}}, state_);
    ASSERT_FALSE(special);
    EXPECT_EQ(special.error().text(), "«" + fs::canonical(root_).string() + "/" + shown +
                                          "» не обычный файл (папка или особый файл) и оставлен как есть");
    EXPECT_TRUE(fs::is_directory(root_ / name));
  }
}

// The recovery's texts name the row's path with each component isolated on
// its own: a direction control in a folder's name reorders neither the rest
// of the path nor the text.
TEST_F(Journal, RecoveryTextsIsolateEachComponentOfThePath) {
  const std::string path = "Счёт\u202Efdp.exe/a.txt";
  const std::string shown = "\u2068Счёт\u202Efdp.exe\u2069/a.txt";
  // A change whose target was edited after it was planned.
  write_file(root_ / path, kOther);
  write_file(stage_path(), kNew);
  insert(JournalRecord{path, H(kOld), H(kNew), stage_path(), backup_path(), entry_json(path), std::nullopt});
  auto edited = recover_journal(*conn_, "job", root_);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().text(),
            "Незавершённое применение «" + shown + "»: локальный файл изменён. Резервная копия сохранена");
  // A deletion still waiting for its approval.
  exec("DELETE FROM two_way_journal");
  write_file(root_ / path, kOld);
  insert(JournalRecord{path, H(kOld), std::nullopt, std::nullopt, backup_path(), std::nullopt, std::nullopt});
  auto waiting = recover_journal(*conn_, "job", root_);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().text(), "Удаление «" + shown + "» ожидает подтверждения. Файл сохранён");
  EXPECT_EQ(read_file(root_ / path), kOld);
}

// A backup that cannot be copied (a folder where a file is expected) fails
// the change and leaves neither a backup file nor a journal row.
TEST_F(Journal, AFailedBackupLeavesNoBackupFile) {
  fs::create_directories(root_ / "folder.txt");
  auto r = apply_local_change(*conn_, "job", root_, "folder.txt", std::nullopt, std::nullopt, state_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_empty(state_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_journal"), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "folder.txt"));
}

TEST_F(Journal, ApplyRemoteMove) {
  const SyncEntry old_entry{"f1", 1, "Report.docx", kOld.size(), H(kOld)};
  const SyncEntry new_entry{"f1", 2, "archive/report.docx", kNew.size(), H(kNew)};
  write_file(root_ / "Report.docx", kOld);
  write_file(root_ / "archive/report.docx", kOther);
  write_file(stage_path(), kNew);
  auto taken = apply_remote_move(*conn_, "job", root_, old_entry, H(kOld), stage_path(), new_entry, state_);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), kMoveTargetTakenText);
  EXPECT_EQ(read_file(root_ / "Report.docx"), kOld);
  EXPECT_TRUE(fs::is_empty(state_));

  fs::remove(root_ / "archive/report.docx");
  for (const std::optional<std::string>& wrong : {std::optional<std::string>(), std::optional<std::string>(H("x"))}) {
    auto changed = apply_remote_move(*conn_, "job", root_, old_entry, wrong, stage_path(), new_entry, state_);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), kMoveSourceNotExpectedText);
  }

  ASSERT_TRUE(apply_remote_move(*conn_, "job", root_, old_entry, H(kOld), stage_path(), new_entry, state_));
  EXPECT_EQ(read_file(root_ / "archive/report.docx"), kNew);
  EXPECT_FALSE(fs::exists(root_ / "Report.docx"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_journal"), 0);
  EXPECT_EQ(text("SELECT json_extract(entry,'$.path') FROM two_way_baseline WHERE file_id='f1'"),
            "archive/report.docx");
  int backups = 0;
  for (const auto& e : fs::directory_iterator(state_)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".json")) continue;
    ++backups;
    EXPECT_THAT(name, ::testing::MatchesRegex("move-backup-[0-9a-f]{32}"));
    EXPECT_EQ(read_file(e.path()), kOld);
  }
  EXPECT_EQ(backups, 1);

  // A case-only move on this case-sensitive file system: two names, an
  // ordinary move.
  write_file(stage_path(), kOld);
  const SyncEntry upper{"f1", 3, "archive/REPORT.docx", kOld.size(), H(kOld)};
  const SyncEntry current{"f1", 2, "archive/report.docx", kNew.size(), H(kNew)};
  ASSERT_TRUE(apply_remote_move(*conn_, "job", root_, current, H(kNew), stage_path(), upper, state_));
  EXPECT_EQ(read_file(root_ / "archive/REPORT.docx"), kOld);
  EXPECT_FALSE(fs::exists(root_ / "archive/report.docx"));

  // Source missing, nothing expected: no backup, no note, the row carried out.
  write_file(stage_path(), kNew);
  const auto before = std::distance(fs::directory_iterator(state_), fs::directory_iterator());
  ASSERT_TRUE(apply_remote_move(*conn_, "job", root_, SyncEntry{"f9", 1, "nowhere.txt", 0, std::nullopt}, std::nullopt,
                                stage_path(), SyncEntry{"f9", 2, "here.txt", kNew.size(), H(kNew)}, state_));
  EXPECT_EQ(read_file(root_ / "here.txt"), kNew);
  EXPECT_EQ(std::distance(fs::directory_iterator(state_), fs::directory_iterator()), before);
}

}  // namespace
}  // namespace tervox::two_way
