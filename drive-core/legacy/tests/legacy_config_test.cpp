/*
 * Checks how an old configuration's text becomes folder entries, where that configuration is
 * looked for, and how the import turns entries into stored jobs. The parser, id and search tests
 * call pure functions on literal values. The import tests write a real configuration through the
 * fixture, run the import against a test app and then query its store with SQL. Folder checks look
 * at the real disk, so a test has to create its folders before it imports.
 */
#include "tervox/legacy/legacy_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"

namespace tervox::legacy {
namespace {

using app_state::testing::TestApp;

TEST(LegacyParserTest, ReadsFoldersOfTheTwoSections) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<LegacyFolder> folders;
  };
  // The mark is neither stripped nor trimmed as white space. In front of "[BACKUP]" it makes the
  // line something other than a header, so D:\A still lies before any section and is dropped; in
  // front of "# x" it turns a comment into a path.
  const std::string bom = "\xEF\xBB\xBF";
  // Each expected folder is the path, its name and whether it came from the plain section. The
  // name is what follows the last separator of either kind: "/home/u/a//" first loses both slashes
  // and gives "a", "D:" has no separator and names itself, and a line of separators alone shrinks
  // to nothing and yields no folder.
  const Case cases[] = {
      {"both sections, file order",
       "[BACKUP]\nD:\\Docs\n[PLAIN_BACKUP]\n/home/u/Фото\n[BACKUP]\nE:\\Work",
       {{"D:\\Docs", "Docs", false}, {"/home/u/Фото", "Фото", true}, {"E:\\Work", "Work", false}}},
      {"headers in other case", "[backup]\na\n[Plain_Backup]\nb\n", {{"a", "a", false}, {"b", "b", true}}},
      {"blanks inside brackets, empty and unknown names", "[ BACKUP ]\na\n[]\nb\n[OTHER]\nc\n", {}},
      {"lines before the first header", "D:\\Early\n[BACKUP]\nD:\\Late\n", {{"D:\\Late", "Late", false}}},
      {"byte-order mark keeps the first header from opening", bom + "[BACKUP]\nD:\\A\n", {}},
      {"byte-order mark before a comment", "[BACKUP]\n" + bom + "# x\n", {{bom + "# x", bom + "# x", false}}},
      {"CR before LF, blanks and empty lines",
       "[BACKUP]\r\n  D:\\A \r\n\r\n\t\nD:\\B\r",
       {{"D:\\A", "A", false}, {"D:\\B", "B", false}}},
      {"CR inside a line stays", "[BACKUP]\na\rb\n", {{"a\rb", "a\rb", false}}},
      {"Unicode white space is trimmed", "[BACKUP]\n\u3000D:\\A\u00a0\n", {{"D:\\A", "A", false}}},
      {"comments",
       "[BACKUP]\n# D:\\A\n; D:\\B\nD:\\C # not a comment\n",
       {{"D:\\C # not a comment", "C # not a comment", false}}},
      {"path= is a path", "[BACKUP]\npath=D:\\Docs\n", {{"path=D:\\Docs", "Docs", false}}},
      {"trailing separators and separator-only lines",
       "[BACKUP]\nD:\\Photos\\\n/home/u/a//\n\\/\\\\\nD:\n",
       {{"D:\\Photos", "Photos", false}, {"/home/u/a", "a", false}, {"D:", "D:", false}}},
      {"duplicates stay", "[PLAIN_BACKUP]\nx\nx\n", {{"x", "x", true}, {"x", "x", true}}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_legacy_folders(c.text), c.folders);
  }
}

// Literal ids pin the format, "legacy-" and 64 hexadecimal digits. A change to the prefix or to
// what is hashed would give a folder a different id from the one its stored job already has.
TEST(LegacyParserTest, JobIdsHashTheDeviceAndThePath) {
  EXPECT_EQ(legacy_job_id("D:\\Photos"), "legacy-bb56b825c6509fbea24b829c32d0b2b90730046347466256850449c1e2743bd4");
  EXPECT_EQ(legacy_job_id("/home/u/Docs"), "legacy-5d21d1459477e8f6d9134b5d90982703a94ce9c39e8e28f6a6ed9c27be36157a");
}

TEST(LegacyCandidatesTest, ProgramFolderAncestorsAndTheWorkingDirectoryOnce) {
  // The search takes the program's folder and at most four folders above it, so /a is left out
  // here. The working directory equals the program's folder and is listed once, and the result is
  // in path order, outermost first.
  LegacyLocations at{std::filesystem::path("/a/b/c/d/e/f/tervox"), std::filesystem::path("/a/b/c/d/e/f")};
  EXPECT_EQ(legacy_candidates(at), (std::vector<std::filesystem::path>{
                                       "/a/b/TervoxBackupV2", "/a/b/c/TervoxBackupV2", "/a/b/c/d/TervoxBackupV2",
                                       "/a/b/c/d/e/TervoxBackupV2", "/a/b/c/d/e/f/TervoxBackupV2"}));
  // Near the root the climb simply ends: /opt and / are the only folders, and / is not repeated to
  // fill the remaining steps.
  EXPECT_EQ(legacy_candidates({std::filesystem::path("/opt/tervox"), std::nullopt}),
            (std::vector<std::filesystem::path>{"/TervoxBackupV2", "/opt/TervoxBackupV2"}));
  EXPECT_TRUE(legacy_candidates({}).empty());
}

class LegacyImportTest : public ::testing::Test {
 protected:
  // `path` below this computer's folders; the folder is created.
  std::string at(const std::string& path) const {
    // Joined as strings because `path` begins with "/": the path operator / would take it as
    // absolute and drop the base.
    std::string full = (t_.dir.path / "folders").string() + path;
    std::filesystem::create_directories(full);
    return full;
  }
  // A configuration in `folder`/TervoxBackupV2 in which every "~" stands for
  // this computer's folders; the folder of every line that begins with "~"
  // is created unless `create_folders` is false.
  void write_config(const std::filesystem::path& folder, std::string text, bool create_folders = true) {
    // Also the prefix that at() uses, so a "~/data/Docs" line and at("/data/Docs") name the same
    // folder.
    const std::string base = (t_.dir.path / "folders").string();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Trailing separators are cut before the folder is made. On Linux a backslash is an ordinary
      // character, so "~/data/Docs\" would otherwise create a folder whose name ends in one, and
      // the import would not find Docs.
      if (!create_folders || !line.starts_with('~')) continue;
      while (line.ends_with('\\') || line.ends_with('/')) line.pop_back();
      at(line.substr(1));
    }
    // The search resumes after the inserted base, so a "~" inside the base itself is not replaced
    // again, which could go on without end.
    for (std::size_t pos = text.find('~'); pos != std::string::npos; pos = text.find('~', pos + base.size())) {
      text.replace(pos, 1, base);
    }
    std::filesystem::create_directories(folder / "TervoxBackupV2");
    // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of
    // the statement, so the text is on disk before an import reads it, and a second call for the
    // same folder replaces the file.
    std::ofstream(folder / "TervoxBackupV2" / "config_backup.ini", std::ios::binary) << text;
  }
  LegacyLocations program_in(const std::filesystem::path& dir) { return {dir / "tervox-sync", std::nullopt}; }
  store::StoreConnection& conn() { return **t_.app->store->lock_ignoring_poison(); }
  template <class... Args>
  std::int64_t count(const std::string& sql, const Args&... args) {
    return *conn().query_scalar<std::int64_t>(sql, args...);
  }
  // All jobs as one string, for comparing the table before and after a run. It includes updated_at
  // so that a rewrite with equal settings can still show, and coalesce turns the NULL of an empty
  // table into ''.
  std::string rows() {
    return *conn().query_scalar<std::string>(
        "SELECT coalesce(group_concat(id||'|'||local_path||'|'||remote_root_name||'|'||mode||'|'||encryption||'|'||"
        "status||'|'||updated_at, ';'), '') FROM (SELECT * FROM sync_jobs ORDER BY local_path)");
  }

  TestApp t_;
};

TEST_F(LegacyImportTest, ImportsPausedArchiveJobsAndASecondRunWritesNothing) {
  const auto root = t_.dir.path / "install";
  // The program is placed in install/bin/x, so this file is found two folders above it. The
  // trailing backslash and the repeated Photos line are deliberate.
  write_config(root, "[BACKUP]\n~/data/Docs\\\n[PLAIN_BACKUP]\n~/data/Photos\n~/data/Photos\n");
  auto imported = import_legacy_configuration(*t_.app, program_in(root / "bin" / "x"));
  ASSERT_TRUE(imported) << imported.error();
  // The result counts entries, not new rows: Docs, Photos and Photos again make 3, while the table
  // gets 2 jobs.
  EXPECT_EQ(*imported, 3u);
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs WHERE mode='archive' AND status='paused_needs_review' AND "
                  "remote_root_id IS NULL AND priority='medium'"),
            2);
  // The stored path and the hashed path are both free of the trailing backslash written in the
  // configuration.
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs WHERE id=?1 AND encryption='encrypted' AND local_path=?2",
                  legacy_job_id(at("/data/Docs")), at("/data/Docs")),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs WHERE encryption='plain' AND remote_root_name='Photos'"), 1);
  EXPECT_EQ(*conn().query_scalar<std::string>("SELECT platform||'|'||public_id FROM devices WHERE id='local-device'"),
            "linux|" + t_.app->device_public_id);

  const std::string before = rows();
  auto again = import_legacy_configuration(*t_.app, program_in(root / "bin" / "x"));
  ASSERT_TRUE(again);
  // Entries whose jobs already exist are counted again, so a repeated run also returns 3.
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(rows(), before);
}

TEST_F(LegacyImportTest, AFolderThatAlreadyHasAJobCountsItAndTheImportGoesOn) {
  // This job has its own id, not the legacy one, so the import can recognise it only by its
  // folder.
  ASSERT_TRUE(store::upsert_job(conn(), {"mine", "local-device", at("/data/Docs"), "Docs", "2026-01-01T00:00:00.000Z",
                                         store::EncryptionMode::Plain, store::SyncMode::Mirror}));
  write_config(t_.dir.path, "[BACKUP]\n~/data/Docs\n~/data/Music\n");
  auto imported = import_legacy_configuration(*t_.app, {std::nullopt, t_.dir.path});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, 2u);
  // The existing job keeps its mode and status; being counted does not turn it into a paused
  // archive job.
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs WHERE id='mine' AND mode='mirror' AND status='idle'"), 1);
  EXPECT_EQ(
      count("SELECT count(*) FROM sync_jobs WHERE local_path=?1 AND status='paused_needs_review'", at("/data/Music")),
      1);
}

// A new entry must not share a server folder name or a folder with another
// job or another new entry; the import is then refused and writes nothing.
TEST_F(LegacyImportTest, EntriesThatWouldShareAServerFolderOrAFolderRefuseTheImport) {
  ASSERT_TRUE(store::upsert_job(conn(), {"mine", "local-device", at("/data/Docs"), "Docs", "2026-01-01T00:00:00.000Z",
                                         store::EncryptionMode::Plain, store::SyncMode::Mirror}));
  struct Case {
    const char* name;
    std::string config;
    std::string_view text;
  };
  // In the first case the folders differ, but both end in "Docs", the server name the stored job
  // holds. Two cases start with a valid Music entry, to show that it is not written either when a
  // later entry is refused.
  const Case cases[] = {
      {"a job's name", "[BACKUP]\n~/data/Music\n~/backup/Docs\n", store::kServerNameTakenText},
      {"two entries of one name", "[BACKUP]\n~/a/Music\n[PLAIN_BACKUP]\n~/b/Music\n", store::kServerNameTakenText},
      {"inside a job's folder", "[BACKUP]\n~/data/Music\n~/data/Docs/2024\n", store::kNestedFolderText},
      {"holding another entry", "[BACKUP]\n~/media/Music\n~/media\n", store::kNestedFolderText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(t_.dir.path, c.config);
    auto imported = import_legacy_configuration(*t_.app, {std::nullopt, t_.dir.path});
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().text(), c.text);
    EXPECT_EQ(count("SELECT count(*) FROM sync_jobs"), 1);
  }
}

// An entry that is not an absolute path of a folder this user can read
// refuses the import, naming its place in the file (not the path read from
// it), and nothing is written.
TEST_F(LegacyImportTest, AnEntryThatIsNotAReadableFolderRefusesTheImport) {
  std::ofstream(at("/data") + "/notes.txt") << "x";
  struct Case {
    const char* name;
    std::string config;
    int entry;
  };
  // Entries are numbered from 1 across sections and headers do not count, so Gone is entry 2
  // although it is the first line of its section.
  const Case cases[] = {
      {"missing folder", "[BACKUP]\n~/data/Docs\n[PLAIN_BACKUP]\n~/data/Gone\n", 2},
      {"a regular file", "[BACKUP]\n~/data/notes.txt\n", 1},
      {"a Windows path", "[BACKUP]\n~/data/Docs\n~/data/Music\nD:\\Photos\n", 3},
      {"a relative path of an existing folder",
       "[BACKUP]\n" + std::filesystem::relative(at("/data/Docs")).string() + "\n", 1},
  };
  // Made by hand because write_config is told below to create nothing; otherwise it would create
  // Gone and the case would no longer fail.
  at("/data/Docs");
  at("/data/Music");
  // Taken beforehand because an import also touches the device row, and a refusal must leave that
  // table alone too.
  const auto devices = count("SELECT count(*) FROM devices");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(t_.dir.path, c.config, false);
    auto imported = import_legacy_configuration(*t_.app, {std::nullopt, t_.dir.path});
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().text(), "Legacy-конфигурация: папка записи " + std::to_string(c.entry) +
                                           " недоступна: нужен полный путь к существующей папке, доступной для чтения");
    EXPECT_EQ(count("SELECT count(*) FROM sync_jobs"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM devices"), devices);
  }
}

TEST_F(LegacyImportTest, TheFirstConfigurationWithFoldersIsImported) {
  const auto a = t_.dir.path / "a";
  const auto b = t_.dir.path / "b";
  // In path order: a (nothing usable, so b is looked at), b (imported), then
  // b/bin, which the search never reaches.
  write_config(a, "D:\\Before\n[OTHER]\nD:\\Other\n");
  write_config(b, "[BACKUP]\n~/data/B\n");
  write_config(b / "bin", "[BACKUP]\n~/data/C\n");
  auto imported = import_legacy_configuration(*t_.app, {b / "bin" / "tervox", a});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs WHERE local_path=?1", at("/data/B")), 1);
  // A total of one shows that b/bin was not imported in addition to b.
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs"), 1);

  // Finding no configuration is a success with zero entries, not an error.
  TestApp empty;
  auto none = import_legacy_configuration(*empty.app, {empty.dir.path / "bin" / "tervox", empty.dir.path});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_F(LegacyImportTest, FailuresEndTheImport) {
  const auto a = t_.dir.path / "a";
  const auto b = t_.dir.path / "b";
  // The byte 0xFF cannot occur in UTF-8. Folder a precedes b in path order, so the refusal shows
  // that an unreadable file ends the search instead of being passed over for the valid one in b.
  write_config(a, "[BACKUP]\n/data/\xff\n");
  write_config(b, "[BACKUP]\n~/data/B\n");
  auto unreadable = import_legacy_configuration(*t_.app, {a / "tervox", b});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "Не удалось прочитать legacy-конфигурацию: stream did not contain valid UTF-8");
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs"), 0);

  t_.app->store->poison_for_test();
  auto poisoned = import_legacy_configuration(*t_.app, {std::nullopt, b});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().text(), "Локальная база занята");
}

TEST_F(LegacyImportTest, AStoreFailureKeepsTheEntriesBeforeIt) {
  write_config(t_.dir.path, "[BACKUP]\n~/data/A\n~/data/B\n");
  // A stored job of the second entry's id whose mode cannot be read.
  ASSERT_TRUE(conn().execute("PRAGMA ignore_check_constraints=ON"));
  // The row's path is /x, so it collides with entry B only through its id. With the check
  // constraints off, the unknown mode can be stored, and the failure comes while the entries are
  // being written.
  ASSERT_TRUE(
      conn().execute("INSERT INTO sync_jobs(id, device_id, local_path, remote_root_name, mode, encryption, "
                     "status, created_at, updated_at) VALUES(?1, 'local-device', '/x', 'x', 'turbo', 'plain', "
                     "'idle', 't', 't')",
                     legacy_job_id(at("/data/B"))));
  auto failed = import_legacy_configuration(*t_.app, {std::nullopt, t_.dir.path});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("Ошибка локальной базы: ", 0), 0u) << failed.error();
  // Unlike a refused entry, a store error midway does not undo earlier writes: A stays.
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs WHERE local_path=?1", at("/data/A")), 1);
}

}  // namespace
}  // namespace tervox::legacy
