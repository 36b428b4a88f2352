/*
 * Checks path resolving, name order and folder listing against real folders in a scratch directory
 * and a real store. The first two tests call the functions directly; the others share a fixture
 * that saves a job "parent" on a "Documents" folder and fills the partition and size tables by
 * hand. Refusals are compared by their exact texts.
 */
#include "tervox/folder_tree/folder_tree.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"

namespace tervox::folder_tree {
namespace {

namespace fs = std::filesystem;
using app_state::testing::ScratchDir;
using app_state::testing::TestApp;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// A table of paths is run against one small tree. An expected value starting with "!" is an error
// text, and the others are folders below the root.
TEST(ResolveSubfolderPath, AcceptsRealFoldersAndRefusesEverythingElse) {
  ScratchDir scratch;
  const fs::path root = scratch.path / "job";
  fs::create_directories(root / "a" / "b");
  touch(root / "f.txt");
  // "ln" stays inside the job and "out" leads above it. Both get the linked-folder text, since a
  // link is refused before its target matters.
  fs::create_directory_symlink(root / "a", root / "ln");
  fs::create_directory_symlink(scratch.path, root / "a" / "out");
  // Resolving starts from the canonical root, so the expected paths must too; the scratch
  // directory may itself be reached through a link.
  const fs::path canonical_root = fs::canonical(root);
  const std::string missing = "No such file or directory (os error 2)";

  struct Case {
    const char* relative;
    std::string expected;  // a path below the canonical root, or "!" + error text
  };
  const Case cases[] = {
      {"", ""},
      {"a", "a"},
      {"a/b", "a/b"},
      {"/a", "!Invalid subfolder path"},
      {"a/", "!Invalid subfolder path"},
      {"a//b", "!Invalid subfolder path"},
      {"a/./b", "!Invalid subfolder path"},
      {"a/..", "!Invalid subfolder path"},
      {"..", "!Invalid subfolder path"},
      {"a\\b", "!Invalid subfolder path"},
      {"a:b", "!Invalid subfolder path"},
      {"missing/..", "!" + missing},  // the missing folder is met before the bad piece
      {"missing", "!" + missing},
      {"ln", "!Linked folders are not supported"},
      {"ln/b", "!Linked folders are not supported"},
      {"a/out", "!Linked folders are not supported"},
      {"f.txt", "!Subfolder unavailable"},
      {"f.txt/x", "!Subfolder unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto resolved = resolve_subfolder_path(root, c.relative);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().text(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      // The empty case is handled apart because joining a path with "" adds a trailing separator,
      // and the result would not compare equal to the root.
      EXPECT_EQ(*resolved, c.expected.empty() ? canonical_root : canonical_root / c.expected);
    }
  }
  // With the root itself gone, the canonical lookup fails before any piece is examined.
  EXPECT_EQ(resolve_subfolder_path(scratch.path / "gone", "").error().text(), missing);
}

TEST(CmpNameCaseInsensitive, FoldsFullUnicodeAndPutsPrefixesFirst) {
  EXPECT_TRUE(cmp_name_case_insensitive("alpha", "Beta"));
  EXPECT_FALSE(cmp_name_case_insensitive("Beta", "alpha"));
  EXPECT_TRUE(cmp_name_case_insensitive("Doc", "doc2"));
  // False in both directions means the two spellings rank as equal, which a strict ordering needs
  // for names that fold alike.
  EXPECT_FALSE(cmp_name_case_insensitive("ФОТО", "фото"));
  EXPECT_FALSE(cmp_name_case_insensitive("фото", "ФОТО"));
  EXPECT_TRUE(cmp_name_case_insensitive("zeta", "Фото"));  // Cyrillic after ASCII
}

// Each test starts with a mirror job "parent" on an empty "Documents" folder. The helpers take the
// store lock for one statement and give it back on return, as folder_children has to take it
// again.
class FolderChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    job_folder = app.folder("Documents");
    add_job("parent", job_folder, store::SyncMode::Mirror);
  }

  void add_job(const std::string& id, const fs::path& folder, store::SyncMode mode) {
    auto store = app_state::lock_store(*app.app).value();
    store::SyncJob job{id, "local-device", folder.string(), "Root", "2026-01-01T00:00:00.000Z",
                       store::EncryptionMode::Plain, mode};
    ASSERT_TRUE(store::upsert_job(*store, job).has_value());
  }

  // Writes rows directly, which also allows states such as a partition whose child job does not
  // exist.
  void sql(const std::string& text) {
    auto store = app_state::lock_store(*app.app).value();
    auto done = store->execute_batch(text);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  std::vector<FolderChild> children(std::string_view relative) {
    auto listed = folder_children(*app.app, "parent", relative);
    // EXPECT is used because ASSERT can only return from a void function. After a failure the
    // caller goes on with an empty list.
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed.value_or(std::vector<FolderChild>{});
  }

  TestApp app;
  fs::path job_folder;
};

TEST_F(FolderChildren, ListsSubfoldersWithSizesAndChildJobsInFoldedNameOrder) {
  // "Photos" and "photos" must be two folders, so this test needs a file system that tells case
  // apart.
  for (const char* name : {"Фото", "zeta", "Beta", "alpha", ".hidden", "Photos", "photos", "orphan"}) {
    fs::create_directories(job_folder / name);
  }
  fs::create_directories(job_folder / "alpha" / "inner");
  touch(job_folder / "file.txt");
  fs::create_directory_symlink(job_folder / "alpha", job_folder / "link-to-alpha");

  add_job("child", job_folder / "Photos", store::SyncMode::Archive);
  // The rows are chosen to collide: "Photos" has a size of 7 from its child job and 999 from the
  // parent, "orphan" points to a job that was never saved, and "Фото" has a cached size of 0.
  sql("INSERT INTO folder_partitions(parent_job_id, relative_path, child_job_id) VALUES"
      " ('parent', 'Photos', 'child'), ('parent', 'orphan', 'gone-job');"
      "INSERT INTO folder_size_cache(job_id, path, bytes, file_count) VALUES"
      " ('parent', 'alpha', 42, 1), ('child', '', 7, 1), ('parent', 'Photos', 999, 1), ('parent', 'Фото', 0, 0);");

  auto listed = children("");
  std::vector<std::string> names;
  for (const auto& c : listed) names.push_back(c.name);
  // Eight folders were created at this level. The file and the link to "alpha" are not counted,
  // and "inner" lies one level deeper.
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(names[0], ".hidden");
  EXPECT_EQ(names[1], "alpha");
  EXPECT_EQ(names[2], "Beta");
  EXPECT_EQ(names[3], "orphan");
  // "Photos" and "photos" fold alike and keep their listing order.
  EXPECT_TRUE((names[4] == "Photos" && names[5] == "photos") || (names[4] == "photos" && names[5] == "Photos"));
  EXPECT_EQ(names[6], "zeta");
  EXPECT_EQ(names[7], "Фото");

  auto by_name = [&](std::string_view name) {
    for (const auto& c : listed) {
      if (c.name == name) return c;
    }
    // An unknown name gives an empty record, so the comparisons below fail instead of reading past
    // the list.
    return FolderChild{};
  };
  EXPECT_EQ(by_name("alpha"), (FolderChild{"alpha", "alpha", 42, std::nullopt, std::nullopt}));
  EXPECT_EQ(by_name("Beta"), (FolderChild{"Beta", "Beta", std::nullopt, std::nullopt, std::nullopt}));
  // The child job's own root size, not the parent's row for the folder.
  EXPECT_EQ(by_name("Photos"), (FolderChild{"Photos", "Photos", 7, "child", "archive"}));
  // Another folder that differs only in case belongs to the parent.
  EXPECT_EQ(by_name("photos"), (FolderChild{"photos", "photos", std::nullopt, std::nullopt, std::nullopt}));
  // A partition whose job is gone lists a plain folder.
  EXPECT_EQ(by_name("orphan"), (FolderChild{"orphan", "orphan", std::nullopt, std::nullopt, std::nullopt}));
  // A cached 0 must arrive as 0, not as the empty value "Beta" has for lack of a row.
  EXPECT_EQ(by_name("Фото").bytes, 0u);
  EXPECT_EQ(json::write_record(by_name("Photos")).value(),
            R"({"name":"Photos","relative_path":"Photos","bytes":7,"child_job_id":"child","mode":"archive"})");

  auto inner = children("alpha");
  ASSERT_EQ(inner.size(), 1u);
  // The path is relative to the job folder, not to the folder being listed, so it can be passed
  // straight back in the next call.
  EXPECT_EQ(inner[0].relative_path, "alpha/inner");
  EXPECT_TRUE(children("alpha/inner").empty());
}

TEST_F(FolderChildren, NamesThatAreNotUtf8AreLeftOut) {
  fs::create_directories(job_folder / "ok");
  // The byte 0xFF cannot occur in UTF-8. The converted name holds a replacement character instead,
  // no folder of that name exists on disk, and the entry is skipped without failing the listing.
  fs::create_directories(job_folder / std::string("bad\xff", 4));
  auto listed = children("");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "ok");
}

// The cases follow the order of the checks: the job, then the text of the path, then what is on
// disk.
TEST_F(FolderChildren, RefusalsReachThePageAsTexts) {
  fs::create_directories(job_folder / "a");
  fs::create_directory_symlink(job_folder / "a", job_folder / "ln");
  fs::create_directory_symlink(app.dir.path, job_folder / "escape");
  EXPECT_EQ(folder_children(*app.app, "nobody", "").error().text(), "Folder not found");
  EXPECT_EQ(folder_children(*app.app, "parent", "../..").error().text(), "Invalid subfolder path");
  // The leading slash yields an empty first piece, so an absolute path is refused as text and
  // cannot replace the root.
  EXPECT_EQ(folder_children(*app.app, "parent", "/etc").error().text(), "Invalid subfolder path");
  EXPECT_EQ(folder_children(*app.app, "parent", "ln").error().text(), "Linked folders are not supported");
  EXPECT_EQ(folder_children(*app.app, "parent", "escape").error().text(), "Linked folders are not supported");
  EXPECT_EQ(folder_children(*app.app, "parent", "missing").error().text(), "No such file or directory (os error 2)");

  // The job is still saved but its folder is gone, so the system error for the root comes through.
  fs::remove_all(job_folder);
  EXPECT_EQ(folder_children(*app.app, "parent", "").error().text(), "No such file or directory (os error 2)");

  // Kept for the end, because the poisoned lock makes the listing fail before it even loads the
  // job.
  app.app->store->poison_for_test();
  EXPECT_EQ(folder_children(*app.app, "parent", "").error().text(), "Local index is busy");
}

}  // namespace
}  // namespace tervox::folder_tree
