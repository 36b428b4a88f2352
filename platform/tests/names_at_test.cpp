// Calls on one name below an open folder, and their path forms.

#include "tervox/platform/names_at.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace tervox::platform {
namespace {

namespace fs = std::filesystem;

// `folder` is declared after `dir`, so it is destroyed first, before the tree it refers to is
// removed.
class NamesAt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.path / "file", std::ios::binary) << "12345";
    fs::create_symlink(dir.path / "file", dir.path / "link");
    // The target is never created, so this name exists only as a link.
    fs::create_symlink(dir.path / "nothing", dir.path / "dangling");
    fs::create_directory(dir.path / "sub");
    auto opened = open_file(dir.path, {.folder = true});
    ASSERT_TRUE(opened) << opened.error().text();
    folder = std::move(*opened);
  }
  testing::TempDir dir{"tervox-names-at-"};
  File folder;
};

TEST_F(NamesAt, AnEntryExistsWithoutFollowingLinksAndOnlyAMissingNameIsAbsent) {
  struct Case {
    const char* name;
    std::optional<bool> exists;  // none: an error
  };
  // A dangling link counts as there because the link itself is the entry. "file/x" asks for a name
  // below a regular file, which is an error and not an absence.
  const Case cases[] = {{"file", true},     {"link", true},  {"dangling", true}, {"sub", true},
                        {"missing", false}, {"file/x", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each name is looked up relative to the open folder and again as a full path, and both forms
    // must give the same answer.
    for (const int at : {folder.fd(), kWorkingFolder}) {
      const fs::path name = at == kWorkingFolder ? dir.path / c.name : fs::path(c.name);
      auto found = entry_exists_at(at, name);
      if (c.exists) {
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(*found, *c.exists);
      } else {
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().text(), "Not a directory (os error 20)");
      }
    }
  }
  EXPECT_TRUE(is_link_at(folder.fd(), "link"));
  EXPECT_TRUE(is_link_at(folder.fd(), "dangling"));
  EXPECT_FALSE(is_link_at(folder.fd(), "file"));
  // A missing name is simply no link, so false does not show that something is there.
  EXPECT_FALSE(is_link_at(folder.fd(), "missing"));
}

TEST_F(NamesAt, LengthFollowsLinksAndAMissingTargetIsTheSystemsError) {
  EXPECT_EQ(file_length_at(folder.fd(), "file").value(), 5u);
  // 5 is the length of the target; the link's own size would be that of the longer path it stores.
  EXPECT_EQ(file_length_at(folder.fd(), "link").value(), 5u);
  auto dangling = file_length_at(folder.fd(), "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(dangling.error().text(), "No such file or directory (os error 2)");
}

TEST_F(NamesAt, AFolderIsMadeOnceAndARemovalTakesTheLinkNotItsTarget) {
  ASSERT_TRUE(make_folder_at(folder.fd(), "made", 0700));
  EXPECT_TRUE(fs::is_directory(dir.path / "made"));
  auto again = make_folder_at(folder.fd(), "made", 0700);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), IoErrorKind::AlreadyExists);

  ASSERT_TRUE(remove_file_at(folder.fd(), "link"));
  // `symlink_status` asks about the name itself. A plain `exists` follows the link, so it would
  // also be false if the target had been removed and the link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "link")));
  EXPECT_TRUE(fs::exists(dir.path / "file"));
  auto gone = remove_file_at(folder.fd(), "link");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), IoErrorKind::NotFound);
  // Never a folder.
  EXPECT_FALSE(remove_file_at(folder.fd(), "sub"));
  EXPECT_TRUE(fs::is_directory(dir.path / "sub"));
  // The file goes last, since the checks above need it as the link's surviving target.
  ASSERT_TRUE(remove_file_at(kWorkingFolder, dir.path / "file"));
  EXPECT_FALSE(fs::exists(dir.path / "file"));
}

}  // namespace
}  // namespace tervox::platform
