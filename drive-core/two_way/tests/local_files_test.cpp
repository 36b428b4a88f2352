/*
 * Checks how a relative sync path is accepted or refused under a root folder, how a file opened
 * beneath that root is created, moved and removed, and how files are identified, copied aside and
 * described in a backup note. The disk tests work in a scratch folder holding a root and a second
 * folder beside it, so a link from one to the other shows whether an operation left the root.
 * Refusals are mostly compared by exact text, and contents are read back to show what an operation
 * did or left alone. The spelling of identities is tested from made-up metadata, without the disk.
 */
#include "tervox/two_way/local_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "two_way_fixture.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Creates the parent folders first, so a test can name a nested file straight away. An existing
// file is truncated, which is how KeepLocalCopy changes a copy in place.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty bytes also
// shows that the file is there.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LocalFiles : public ::testing::Test {
 protected:
  // Declared first because the initializers of root_ and outside_ read its path, and members are
  // initialized in order of declaration.
  ScratchDir scratch_;
  fs::path root_ = scratch_.path / "root";
  fs::path outside_ = scratch_.path / "outside";
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
};

TEST_F(LocalFiles, ValidateSyncPathTable) {
  fs::create_directories(root_ / "real");
  fs::create_symlink(outside_, root_ / "link");
  // The target does not exist, so a check that followed links would find nothing here. The case
  // expects the link itself to be noticed.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  write(root_ / "file", "x");
  struct Case {
    std::string relative;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"", kInvalidSyncPathText},
      {"a//b", kInvalidSyncPathText},
      {"a/", kInvalidSyncPathText},
      {"/a", kInvalidSyncPathText},
      {"a\\b", kInvalidSyncPathText},
      {"a/./b", kInvalidSyncPathText},
      {"a/../b", kInvalidSyncPathText},
      {"..", kInvalidSyncPathText},
      {"a/b.", kInvalidSyncPathText},
      {"a/b ", kInvalidSyncPathText},
      {"a:b", kInvalidSyncPathText},
      {"a/b?c", kInvalidSyncPathText},
      {"a*", kInvalidSyncPathText},
      {"q\"", kInvalidSyncPathText},
      {"<a", kInvalidSyncPathText},
      {"a>", kInvalidSyncPathText},
      {"a|b", kInvalidSyncPathText},
      {std::string("ctl\x01"), kInvalidSyncPathText},
      {std::string("tab\there"), kInvalidSyncPathText},
      {"con", kInvalidSyncPathText},
      {"Con.txt", kInvalidSyncPathText},
      {"dir/lpt1", kInvalidSyncPathText},
      {"COM9.log", kInvalidSyncPathText},
      {"nul.tar.gz", kInvalidSyncPathText},
      {"link", kLinkInsideRootText},
      {"link/new-file.txt", kLinkInsideRootText},  // the final file does not exist yet
      {"dangling", kLinkInsideRootText},
      {"console", ""},
      {"com10", ""},
      {"lpt", ""},
      {"Документы/Отчёт.docx", ""},
      {"real/new/deeper.txt", ""},
      {"file/child", ""},  // below a file: nothing exists there
      {".hidden", ""},
      {"a b/c d.txt", ""},
      // Windows names may hold DEL, the C1 controls and U+2028.
      {std::string("del\x7f"), ""},
      {std::string("nel\xc2\x85/csi\xc2\x9b"), ""},
      {std::string("line\xe2\x80\xa8sep"), ""},
  };
  for (const Case& c : cases) {
    auto r = validate_sync_path(root_, c.relative);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.relative << ": " << r.error().text();
      // The accepted path is built on the canonical root, so the expectation resolves the root
      // too: the temporary folder may itself be reached through a link.
      EXPECT_EQ(*r, fs::canonical(root_) / fs::path(c.relative)) << c.relative;
    } else {
      ASSERT_FALSE(r) << c.relative;
      EXPECT_EQ(r.error().text(), c.error) << c.relative;
    }
  }
}

TEST_F(LocalFiles, ValidateSyncPathOfAMissingRootFailsWithTheSystemText) {
  // The relative path is a valid one, so the failure comes from the root and carries the system's
  // text instead of one of the path texts.
  auto r = validate_sync_path(scratch_.path / "missing", "a.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
}

// The folder is swapped for a link to a folder outside the root after the
// check: the swap is refused, or the write lands in the folder that was
// checked, never outside.
TEST_F(LocalFiles, FolderSwappedForALinkAfterTheCheckWritesNothingOutside) {
  fs::create_directories(root_ / "docs");
  // Keeps the real folder under another name, so the end of the test can show which of the two
  // folders received the write.
  const auto swap_for_link = [&] {
    fs::rename(root_ / "docs", root_ / "docs-moved");
    fs::create_symlink(outside_, root_ / "docs");
  };

  // The path passes while docs is still a folder. Opening it after the swap must look at the
  // folders again instead of relying on this answer.
  ASSERT_TRUE(validate_sync_path(root_, "docs/new.txt"));
  swap_for_link();
  auto after_check = BeneathPath::open(root_, "docs/new.txt");
  ASSERT_FALSE(after_check);
  EXPECT_EQ(after_check.error().text(), kLinkInsideRootText);

  // Removes only the link, not the folder it points to, which frees the name for the real folder.
  fs::remove(root_ / "docs");
  fs::rename(root_ / "docs-moved", root_ / "docs");
  auto opened = BeneathPath::open(root_, "docs/new.txt");
  ASSERT_TRUE(opened) << opened.error().text();
  // This time the swap comes after the open. The opened path stays bound to the folder it found,
  // not to the name docs, so the new file appears in docs-moved.
  swap_for_link();
  auto out = opened->create_exclusive();
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(::write(out->fd(), "data", 4), 4);
  ASSERT_TRUE(out->close());

  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_EQ(read(root_ / "docs-moved" / "new.txt"), "data");
}

TEST_F(LocalFiles, BeneathPathRefusesLinksAtEveryStep) {
  fs::create_directories(root_ / "a");
  write(outside_ / "secret", "s");
  fs::create_symlink(outside_ / "secret", root_ / "a" / "leaf");
  auto leaf = BeneathPath::open(root_, "a/leaf");
  ASSERT_FALSE(leaf);  // the check itself sees the link
  EXPECT_EQ(leaf.error().text(), kLinkInsideRootText);

  // Makes the folders x and x/y but not z.txt: the first move with replace false succeeds, and it
  // would be refused if the name were taken, as the second one is.
  auto created = BeneathPath::open(root_, "x/y/z.txt", /*create_parents=*/true);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(fs::is_directory(root_ / "x" / "y"));
  write(scratch_.path / "stage", "new");
  ASSERT_TRUE(created->move_from(scratch_.path / "stage", /*replace=*/false));
  EXPECT_EQ(read(root_ / "x/y/z.txt"), "new");
  write(scratch_.path / "stage2", "newer");
  auto refused = created->move_from(scratch_.path / "stage2", /*replace=*/false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(read(root_ / "x/y/z.txt"), "new");
  ASSERT_TRUE(created->move_from(scratch_.path / "stage2", /*replace=*/true));
  EXPECT_EQ(read(root_ / "x/y/z.txt"), "newer");
  // Removal can be repeated: once the file is gone, stat still succeeds with a value that tests
  // false, and another removal reports success.
  EXPECT_TRUE(created->remove());
  EXPECT_FALSE(created->stat().value());
  EXPECT_TRUE(created->remove());
}

TEST_F(LocalFiles, FileIdentitySurvivesRenamesAndTellsFilesApart) {
  // Both files hold the same byte, so the difference between their identities cannot come from the
  // content.
  write(root_ / "a.txt", "1");
  write(root_ / "b.txt", "1");
  const std::string a = file_identity(root_ / "a.txt").value();
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]+-[0-9a-f]+-[0-9a-f]+"));
  EXPECT_NE(a, file_identity(root_ / "b.txt").value());
  fs::rename(root_ / "a.txt", root_ / "c.txt");
  EXPECT_EQ(file_identity(root_ / "c.txt").value(), a);
  EXPECT_FALSE(file_identity(root_ / "a.txt"));
}

// Identities are stored with the baseline, so their spelling never changes.
TEST(FileIdentityText, SpelledAsStored) {
  // The parts are device, inode and birth time in hex. The inode is padded to nine digits, so
  // 0x12a becomes 00000012a, while a longer one is written in full. The time counts steps of 100
  // nanoseconds from 1601: the start of 1970 is 116444736000000000, or 19db1ded53e8000, and
  // 123456789 nanoseconds add 1234567 steps, the last two digits being dropped. An absent time is
  // written as nine zeros.
  struct Case {
    std::uint64_t device, inode;
    std::optional<platform::FileTime> created;
    const char* text;
  } cases[] = {
      {(8ULL << 32) | 3, 0x12a, platform::FileTime{0, 0}, "800000003-00000012a-19db1ded53e8000"},
      {0, (1ULL << 32) | 1, std::nullopt, "0-100000001-000000000"},
      {0x10302, ~0ULL, platform::FileTime{1'700'000'000, 123'456'789}, "10302-ffffffffffffffff-1da1747c67fd687"},
      {1, 2, platform::FileTime{-5, 0}, "1-000000002-000000000"},  // before 1970: no birth time
  };
  for (const Case& c : cases) {
    platform::FileMetadata meta;
    meta.device = c.device;
    meta.inode = c.inode;
    meta.created = c.created;
    EXPECT_EQ(identity_of(meta), c.text);
  }
}

TEST_F(LocalFiles, KeepLocalCopy) {
  write(root_ / "dir/r.txt", "hello");
  // SHA-256("hello") = 2cf24dba5fb0a30e...
  const fs::path copy = root_ / "dir" / "r.txt (локальная копия 2cf24dba5fb0a30e)";
  ASSERT_TRUE(keep_local_copy(root_, "dir/r.txt"));
  // The copy's name carries the first 16 hex digits of the content's hash, so a second call meets
  // its own copy with the same bytes and succeeds. The folder then holds two entries, not three.
  ASSERT_TRUE(keep_local_copy(root_, "dir/r.txt"));
  EXPECT_EQ(read(copy), "hello");
  EXPECT_EQ(read(root_ / "dir/r.txt"), "hello");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dir"), fs::directory_iterator()), 2);

  // The name still stands for the hash of hello, but the bytes no longer match it. The call must
  // fail, since overwriting would lose what was put there.
  write(copy, "other");
  auto taken = keep_local_copy(root_, "dir/r.txt");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), kCopyTargetTakenText);
  EXPECT_EQ(read(copy), "other");

  EXPECT_FALSE(keep_local_copy(root_, "dir/missing.txt"));
}

TEST_F(LocalFiles, BackupNote) {
  const fs::path backup = scratch_.path / "move-backup-0123";
  // There is no backup file yet, so nothing needs describing: the call succeeds and writes no
  // note. The absent hash is not the reason, as the last call passes none either and fails.
  ASSERT_TRUE(write_backup_note(backup, "job", "a/b.txt", std::nullopt));
  EXPECT_FALSE(fs::exists(scratch_.path / "move-backup-0123.json"));

  write(backup, "old");
  ASSERT_TRUE(write_backup_note(backup, "job", "a/b.txt", std::string(64, 'e')));
  const std::string text = read(scratch_.path / "move-backup-0123.json");
  // The ordered type keeps the keys as they stand in the file. The plain json type sorts them, and
  // would hide a wrong order from the check below.
  const auto note = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : note.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"backup", "created_unix", "job_id", "original_path", "sha256"}));
  EXPECT_EQ(note["backup"], backup.string());
  EXPECT_EQ(note["original_path"], "a/b.txt");
  EXPECT_EQ(note["sha256"], std::string(64, 'e'));
  EXPECT_GT(note["created_unix"].get<std::int64_t>(), 1700000000);
  // Parsing accepts any layout, so the indentation is checked on the raw text.
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"backup\": "));

  EXPECT_FALSE(write_backup_note(backup, "job", "a/b.txt", std::nullopt));  // the note exists
}

}  // namespace
}  // namespace tervox::two_way
