/*
 * Covers finding, validating, reading and fingerprinting an old profile's database by direct
 * calls, on directories the fixture provides. Tests usually write the old database inside a block,
 * so that its connection closes at the block's end, and then preview the file at rest, which is
 * read as immutable. Only the last test also previews a database that a writer still holds open.
 * Expected messages and JSON are spelled out, so a change in wording, member order or escaping
 * shows up here.
 */
#include "tervox/profile_import/previous_profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "profile_fixture.h"
#include "tervox/foundation/sha256.h"

namespace tervox::profile_import {
namespace {

using testing::OldRow;
using testing::ProfileDirs;
namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using PreviousProfile = ProfileDirs;

TEST_F(PreviousProfile, DefaultPathIsTheSiblingProfileAndARootHasNone) {
  EXPECT_EQ(previous_profile_database(data_dir).value(), old_dir / "drive.sqlite");
  // The parent of "/" is "/" itself, which is how a root is recognised; profile_info_of passes the
  // same failure on.
  EXPECT_EQ(previous_profile_database("/").error().text(), "Не найден каталог профилей");
  EXPECT_EQ(profile_info_of("/").error().text(), "Не найден каталог профилей");

  auto before = profile_info_of(data_dir).value();
  EXPECT_EQ(before.current_profile, (data_dir / "drive.sqlite").string());
  EXPECT_EQ(before.previous_profile, old_db.string());
  EXPECT_FALSE(before.previous_exists);
  make_old_profile();
  EXPECT_TRUE(profile_info_of(data_dir).value().previous_exists);
  EXPECT_EQ(json::write_record(profile_info_of(data_dir).value()).value(),
            R"({"current_profile":")" + (data_dir / "drive.sqlite").string() + R"(","previous_profile":")" +
                old_db.string() + R"(","previous_exists":true})");
}

TEST_F(PreviousProfile, ValidationPicksTheDefaultForBlankChoicesAndRefusesTheCurrentProfile) {
  // Validation resolves both databases to canonical paths, so both must exist. The current one may
  // be an empty file, because it is compared by path and not opened.
  make_old_profile();
  { std::ofstream current(data_dir / "drive.sqlite"); }
  const fs::path canonical_old = fs::canonical(old_db);
  for (const std::optional<std::string>& blank : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                  std::optional<std::string>{" \t\u3000"}}) {
    EXPECT_EQ(validate_previous_profile(data_dir, blank).value(), canonical_old);
  }
  EXPECT_EQ(validate_previous_profile(data_dir, (root / "nowhere.sqlite").string()).error().text(),
            "Старый drive.sqlite не найден. Выберите файл вручную.");

  // The current profile through other spellings: a link, a detour, a relative path.
  fs::create_symlink(data_dir / "drive.sqlite", root / "link.sqlite");
  const std::string current_text =
      "Это текущий пилотный профиль, а не прежний. Выберите com.tervox.drive/drive.sqlite.";
  // Both sides are compared in canonical form, with links and ".." resolved, so the spelling makes
  // no difference.
  EXPECT_EQ(validate_previous_profile(data_dir, (root / "link.sqlite").string()).error().text(), current_text);
  EXPECT_EQ(validate_previous_profile(data_dir, (old_dir / ".." / "com.tervox.drive.pilot" / "drive.sqlite").string())
                .error()
                .text(),
            current_text);
  // A relative choice resolves against the working directory, which the whole process shares, so
  // it is put back right after the call and before the result is checked.
  const fs::path cwd = fs::current_path();
  fs::current_path(root);
  auto relative = validate_previous_profile(data_dir, "com.tervox.drive.pilot/drive.sqlite");
  fs::current_path(cwd);
  EXPECT_EQ(relative.error().text(), current_text);

  // A folder passes validation and is refused by the preview.
  auto folder = validate_previous_profile(data_dir, old_dir.string());
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(preview_old_profile(*folder).error().text(),
            "Старый drive.sqlite не найден. Выберите файл профиля вручную.");
}

TEST_F(PreviousProfile, PreviewReadsThisDevicesFoldersInIdOrderWithoutWriting) {
  {
    auto conn = make_old_profile();
    // b goes in before a to show the sorting by id, and c belongs to another device, which the
    // query filters out, so 2 of 3 rows remain.
    insert(conn, {.id = "b", .local_path = "/home/u/Фото", .remote_root_id = "r2", .remote_root_name = "Фото",
                  .mode = "archive", .encryption = "encrypted", .priority = "high"});
    insert(conn, {.id = "a", .local_path = "C:\\Users\\u\\Docs", .remote_root_name = "Docs"});
    insert(conn, {.id = "c", .device_id = "other-device", .local_path = "/elsewhere"});
  }
  const std::string before = file_bytes(old_db);
  auto preview = preview_old_profile(old_db);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ(preview->source_path, fs::canonical(old_db).string());
  ASSERT_EQ(preview->folders.size(), 2u);
  EXPECT_EQ(preview->folders[0],
            (ProfilePreviewFolder{"a", "C:\\Users\\u\\Docs", std::nullopt, "Docs", "mirror", "plain", "medium"}));
  EXPECT_EQ(preview->folders[1],
            (ProfilePreviewFolder{"b", "/home/u/Фото", "r2", "Фото", "archive", "encrypted", "high"}));
  // The exact text that is hashed: members in this order, no spaces, null for an absent id, a
  // doubled backslash, and Cyrillic letters left as UTF-8. A change to this form changes the
  // fingerprint.
  const std::string expected_json =
      R"([{"id":"a","local_path":"C:\\Users\\u\\Docs","remote_root_id":null,"root_name":"Docs","mode":"mirror",)"
      R"("encryption":"plain","priority":"medium"},{"id":"b","local_path":"/home/u/Фото","remote_root_id":"r2",)"
      R"("root_name":"Фото","mode":"archive","encryption":"encrypted","priority":"high"}])";
  EXPECT_EQ(preview->fingerprint, sha256_hex(expected_json));
  EXPECT_EQ(preview_old_profile(old_db).value().fingerprint, preview->fingerprint);
  EXPECT_EQ(file_bytes(old_db), before);
  EXPECT_FALSE(fs::exists(old_dir / "drive.sqlite-journal"));
}

TEST_F(PreviousProfile, FingerprintEscapesExactlyAndFollowsEveryChange) {
  ProfilePreviewFolder folder{"id\"\\/", "a\b\t\n\f\r\x01\x1f\x7f/é", std::nullopt, "n", "mirror", "plain", "low"};
  EXPECT_EQ(profile_fingerprint({folder}).value(),
            sha256_hex(R"([{"id":"id\"\\/","local_path":"a\b\t\n\f\r\u0001\u001f)"
                                    "\x7f/é"
                                    R"(","remote_root_id":null,"root_name":"n","mode":"mirror",)"
                                    R"("encryption":"plain","priority":"low"}])"));
  EXPECT_EQ(profile_fingerprint({}).value(), sha256_hex("[]"));

  const std::string base = profile_fingerprint({folder}).value();
  auto changed = folder;
  // An empty id is not an absent one: this writes "" where the base writes null.
  changed.remote_root_id = "";
  EXPECT_NE(profile_fingerprint({changed}).value(), base);
  changed = folder;
  changed.priority = "high";
  EXPECT_NE(profile_fingerprint({changed}).value(), base);
  auto other = folder;
  other.id = "z";
  // The order of folders counts too, so a repeatable fingerprint depends on the preview's sorting
  // by id.
  EXPECT_NE(profile_fingerprint({folder, other}).value(), profile_fingerprint({other, folder}).value());
}

TEST_F(PreviousProfile, OlderSchemasAndSchemaGaps) {
  struct Case {
    const char* name;
    std::string schema;
    std::string expected_error;  // empty: the preview succeeds with priority "medium"
  };
  // The third schema lacks two columns and only device_id is reported, being checked before mode.
  // With no table at all the column list is empty, so the first required column, id, is named.
  const Case cases[] = {
      {"no priority column",
       "CREATE TABLE sync_jobs (id, device_id, local_path, remote_root_id, remote_root_name, mode, encryption)", ""},
      {"no remote_root_name",
       "CREATE TABLE sync_jobs (id, device_id, local_path, remote_root_id, mode, encryption, priority)",
       "Неподдерживаемая схема старого профиля: нет remote_root_name"},
      {"no device_id and no mode",
       "CREATE TABLE sync_jobs (id, local_path, remote_root_id, remote_root_name, encryption)",
       "Неподдерживаемая схема старого профиля: нет device_id"},
      {"no sync_jobs table", "", "Неподдерживаемая схема старого профиля: нет id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the table of the previous case would still be there. On the first pass there is
    // nothing to remove, which is no error.
    fs::remove(old_db);
    {
      auto conn = make_old_profile(c.schema);
      if (c.expected_error.empty()) {
        ASSERT_TRUE(conn.execute("INSERT INTO sync_jobs VALUES ('j', 'local-device', '/p', NULL, 'R', 'mirror', "
                                 "'plain')")
                        .has_value());
      }
    }
    auto preview = preview_old_profile(old_db);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(preview.has_value()) << preview.error();
      ASSERT_EQ(preview->folders.size(), 1u);
      EXPECT_EQ(preview->folders[0].priority, "medium");
    } else {
      EXPECT_EQ(preview.error().text(), c.expected_error);
    }
  }
}

TEST_F(PreviousProfile, RowsThatDoNotCheckOutFailThePreview) {
  const std::string incomplete = "В старом профиле есть неполная запись папки";
  const std::string unknown = "В старом профиле неизвестный режим, шифрование или приоритет";
  struct Case {
    OldRow row;
    std::string expected;
  };
  // Fields left out keep OldRow's defaults, so each row has one fault. Known values match by exact
  // case, so "Archive" is unknown; white space alone, even U+2003, counts as nothing.
  const Case cases[] = {
      {{.id = "j", .local_path = "/p", .mode = "Archive"}, unknown},
      {{.id = "j", .local_path = "/p", .priority = "urgent"}, unknown},
      {{.id = "j", .local_path = "/p", .encryption = "Plain"}, unknown},
      {{.id = std::string(257, 'i'), .local_path = "/p"}, incomplete},
      {{.id = "", .local_path = "/p"}, incomplete},
      {{.id = "j", .local_path = " \t "}, incomplete},
      {{.id = "j", .local_path = "/p", .remote_root_name = "\u2003"}, incomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.id.substr(0, 8) + "|" + c.row.local_path + "|" + c.row.mode + "|" + c.row.priority);
    fs::remove(old_db);
    {
      auto conn = make_old_profile();
      insert(conn, c.row);
    }
    EXPECT_EQ(preview_old_profile(old_db).error().text(), c.expected);
  }

  // A NULL in a required text column is the engine layer's conversion error.
  fs::remove(old_db);
  {
    auto conn = make_old_profile();
    ASSERT_TRUE(conn.execute("INSERT INTO sync_jobs (id, device_id, local_path, remote_root_name, mode, encryption, "
                             "priority) VALUES ('j', 'local-device', NULL, 'R', 'mirror', 'plain', 'low')")
                    .has_value());
  }
  auto null_path = preview_old_profile(old_db);
  ASSERT_FALSE(null_path.has_value());
  // text_column gives "Invalid column type Null at index: 1, name: local_path" here, as local_path
  // is the second selected column; the test looks just for the name.
  EXPECT_NE(null_path.error().text().find("local_path"), std::string::npos) << null_path.error();
}

TEST_F(PreviousProfile, TwoThousandFoldersAreTheLimit) {
  {
    auto conn = make_old_profile();
    auto tx = conn.begin();
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < 2000; ++i) {
      // Starting at 10000 keeps every id at five digits, so text order is number order, from
      // job-10000 to job-11999.
      insert(conn, {.id = "job-" + std::to_string(10000 + i), .local_path = "/f/" + std::to_string(i)});
    }
    ASSERT_TRUE(tx->commit().has_value());
  }
  auto full = preview_old_profile(old_db);
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->folders.size(), 2000u);
  {
    auto conn = store::StoreConnection::open(old_db.string()).value();
    // The query asks for at most 2001 rows, so exactly 2000 pass and this one more is enough to
    // refuse, however many might follow.
    insert(conn, {.id = "job-99999", .local_path = "/f/last"});
  }
  EXPECT_EQ(preview_old_profile(old_db).error().text(),
            "В профиле больше 2000 папок: автоматический импорт остановлен");
}

TEST_F(PreviousProfile, AFileThatIsNoDatabaseCannotBeOpened) {
  {
    std::ofstream junk(old_db, std::ios::binary);
    junk << std::string(4096, 'x');
  }
  auto preview = preview_old_profile(old_db);
  ASSERT_FALSE(preview.has_value());
  // SQLite opens files lazily and may notice the bad header only at the first statement, so the
  // test asks for some text and not for a given one.
  EXPECT_FALSE(preview.error().text().empty());
}

// An older version kept its index in WAL mode. Closed, such a profile is
// previewed without any file appearing beside it; still open by its program,
// the rows that only its WAL holds are previewed too.
TEST_F(PreviousProfile, AProfileInWalModeIsPreviewedWithoutAFileBesideIt) {
  const auto beside = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(old_dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> only_the_database{"drive.sqlite"};
  {
    auto conn = make_old_profile();
    // WAL mode is stored in the database file, so it outlasts this connection. When the last
    // connection closes, SQLite moves the WAL into the database and deletes the side files.
    ASSERT_TRUE(conn.execute_batch("PRAGMA journal_mode=WAL").has_value());
    insert(conn, {.id = "a", .local_path = "/home/u/Docs"});
  }
  ASSERT_EQ(beside(), only_the_database);
  const std::string before = file_bytes(old_db);
  // No -wal is left, so this takes the immutable branch.
  auto preview = preview_old_profile(old_db);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ(preview->folders.size(), 1u);
  EXPECT_EQ(beside(), only_the_database);
  EXPECT_EQ(file_bytes(old_db), before);

  auto writer = store::StoreConnection::open(old_db.string());
  ASSERT_TRUE(writer.has_value()) << writer.error().text();
  // Turns off automatic checkpoints, so row b stays in the WAL and is missing from the database
  // file itself.
  ASSERT_TRUE(writer->execute_batch("PRAGMA wal_autocheckpoint=0").has_value());
  insert(*writer, {.id = "b", .local_path = "/home/u/Music"});
  // The -wal file now exists, so the preview takes the ordinary read-only branch, which sees b; an
  // immutable open would ignore the WAL and find 1 folder.
  auto live = preview_old_profile(old_db);
  ASSERT_TRUE(live.has_value()) << live.error();
  ASSERT_EQ(live->folders.size(), 2u);
  EXPECT_EQ(live->folders[1].id, "b");
}

}  // namespace
}  // namespace tervox::profile_import
