#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "temp_dir.h"
#include "tervox/platform/directory.h"

namespace tervox::platform {
namespace {

namespace fs = std::filesystem;

std::string folder_contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FolderWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "inner");
    std::ofstream(root() / "inner" / "file") << "bytes";
    ASSERT_EQ(::mkfifo((root() / "inner" / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir_.path / "outside");
    std::ofstream(dir_.path / "outside" / "secret") << "secret";
    fs::create_directory_symlink(dir_.path / "outside", root() / "folder_link");
    fs::create_symlink(dir_.path / "outside" / "secret", root() / "inner" / "file_link");
  }
  fs::path root() const { return dir_.path / "root"; }
  Folder open_root() const {
    auto folder = Folder::open(root());
    EXPECT_TRUE(folder) << folder.error().error.text();
    return folder ? std::move(*folder) : Folder();
  }

  testing::TempDir dir_{"tervox-folder-"};
};

// A walk below a folder never leaves it through a link: a link where a folder
// or a file is opened is refused as such, and nothing at the name or a file
// where a folder was to be are the system's own errors.
TEST_F(FolderWalk, LinksAreRefusedAtEveryStep) {
  const Folder folder = open_root();
  struct Case {
    const char* name;
    FolderError::Cause cause;
    const char* text;
  } cases[] = {
      // The system reports a link opened as a folder without following it as
      // no folder; the walk tells it apart from a file there.
      {"folder_link", FolderError::Cause::Link, "Not a directory (os error 20)"},
      {"missing", FolderError::Cause::System, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto child = folder.open_child(c.name);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().cause, c.cause) << c.name;
    EXPECT_EQ(child.error().error.text(), c.text) << c.name;
  }
  EXPECT_EQ(folder.open_child("missing").error().error.kind(), IoErrorKind::NotFound);

  auto inner = folder.open_child("inner");
  ASSERT_TRUE(inner);
  auto file_as_folder = inner->open_child("file");
  ASSERT_FALSE(file_as_folder);
  EXPECT_EQ(file_as_folder.error().cause, FolderError::Cause::System);
  EXPECT_EQ(file_as_folder.error().error.text(), "Not a directory (os error 20)");

  // The folder itself: a link as its last component is not followed, one
  // before it is.
  auto through_link = Folder::open(root() / "folder_link");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().error.text(), "Not a directory (os error 20)");
  fs::create_directory_symlink(root(), dir_.path / "root_link");
  EXPECT_TRUE(Folder::open(dir_.path / "root_link" / "inner"));
}

// Only a regular file opens for reading, never through a link and without
// waiting for a FIFO's writer; what is not one is refused naming `shown`.
TEST_F(FolderWalk, OnlyARegularFileOpensForReading) {
  const Folder inner = open_root().open_child("inner").value();
  auto file = inner.open_regular("file", "shown/file");
  ASSERT_TRUE(file) << file.error().error.text();
  char buffer[8];
  EXPECT_EQ(file->read_full(std::span<char>(buffer)).value(), 5u);

  struct Case {
    const char* name;
    FolderError::Cause cause;
    std::string text;
  } cases[] = {
      {"fifo", FolderError::Cause::NotRegular, "shown/fifo is not a regular file"},
      {"file_link", FolderError::Cause::Link, "Too many levels of symbolic links (os error 40)"},
      {"missing", FolderError::Cause::System, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto refused = inner.open_regular(c.name, fs::path("shown") / c.name);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().cause, c.cause) << c.name;
    EXPECT_EQ(refused.error().error.text(), c.text) << c.name;
  }
  const Folder root = open_root();
  EXPECT_EQ(root.open_regular("inner", "inner").error().cause, FolderError::Cause::NotRegular);
}

// Names are made, renamed and removed in the folder only: an exclusive
// create never writes through a link at its name, a move without `replace`
// never replaces, and a missing or taken name is its own kind.
TEST_F(FolderWalk, MakesMovesAndRemovesOnlyItsOwnNames) {
  const Folder inner = open_root().open_child("inner").value();
  auto through_link = inner.create_exclusive("file_link", 0600);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(folder_contents_of(dir_.path / "outside" / "secret"), "secret");

  File made = inner.create_exclusive("made", 0600).value();
  ASSERT_TRUE(made.write_all(std::string_view("new")));
  ASSERT_TRUE(made.close());
  EXPECT_EQ(inner.create_exclusive("made", 0600).error().kind(), IoErrorKind::AlreadyExists);

  std::ofstream(dir_.path / "stage") << "staged";
  EXPECT_EQ(inner.move_in(dir_.path / "stage", "made", /*replace=*/false).error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(folder_contents_of(root() / "inner" / "made"), "new");
  EXPECT_TRUE(inner.move_in(dir_.path / "stage", "made", /*replace=*/true).value());
  EXPECT_EQ(folder_contents_of(root() / "inner" / "made"), "staged");
  EXPECT_FALSE(fs::exists(dir_.path / "stage"));

  EXPECT_EQ(inner.rename("made", "file", /*replace=*/false).error().kind(), IoErrorKind::AlreadyExists);
  ASSERT_TRUE(inner.rename("made", "renamed", /*replace=*/false));
  EXPECT_EQ(folder_contents_of(root() / "inner" / "renamed"), "staged");
  ASSERT_TRUE(inner.sync());

  // Removing a link removes the link, not what it names.
  ASSERT_TRUE(inner.remove_child("file_link"));
  EXPECT_EQ(folder_contents_of(dir_.path / "outside" / "secret"), "secret");
  EXPECT_EQ(inner.remove_child("file_link").error().kind(), IoErrorKind::NotFound);

  ASSERT_TRUE(inner.make_child("sub", 0700));
  EXPECT_EQ(inner.make_child("sub", 0700).error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_TRUE(inner.open_child("sub"));
}

// A look at a name answers none only when nothing is there, also below a
// file where a folder would have to be; a link is described, not followed.
TEST_F(FolderWalk, LooksAtNamesWithoutFollowingLinks) {
  const Folder inner = open_root().open_child("inner").value();
  EXPECT_EQ(inner.stat_child("file").value()->type, EntryType::Regular);
  EXPECT_EQ(inner.stat_child("file_link").value()->type, EntryType::Symlink);
  EXPECT_FALSE(inner.stat_child("missing").value());

  struct Case {
    fs::path path;
    std::optional<EntryType> type;
  } cases[] = {
      {root() / "inner" / "file", EntryType::Regular},
      {root() / "folder_link", EntryType::Symlink},
      {root() / "missing", std::nullopt},
      {root() / "inner" / "file" / "below", std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = stat_no_follow_if_present(c.path.c_str());
    ASSERT_TRUE(found) << c.path;
    EXPECT_EQ(found->has_value() ? std::optional<EntryType>((*found)->type) : std::nullopt, c.type) << c.path;
  }
  const fs::path unreadable_name(std::string(5000, 'a'));
  EXPECT_FALSE(stat_no_follow_if_present((root() / unreadable_name).c_str()));
}

// The crash-safe replacement in a held folder and a second name there: what
// is at the name (a FIFO, a link) is replaced as a name, never opened,
// waited on or followed; a second name never follows a link either.
TEST_F(FolderWalk, ReplacesAndLinksNamesWithoutOpeningWhatIsThere) {
  const Folder inner = open_root().open_child("inner").value();
  for (const char* name : {"fifo", "file_link", "new"}) {
    ASSERT_TRUE(inner.write_atomic(name, "written", "tmp")) << name;
    EXPECT_EQ(inner.stat_child(name).value()->type, EntryType::Regular) << name;
    EXPECT_EQ(folder_contents_of(root() / "inner" / name), "written") << name;
    EXPECT_FALSE(fs::exists(root() / "inner" / (std::string(name) + ".tmp"))) << name;
  }
  EXPECT_EQ(folder_contents_of(dir_.path / "outside" / "secret"), "secret");

  ASSERT_TRUE(inner.link("file", "second"));
  EXPECT_EQ(fs::hard_link_count(root() / "inner" / "file"), 2u);
  EXPECT_EQ(inner.link("file", "second").error().kind(), IoErrorKind::AlreadyExists);
  fs::create_symlink(dir_.path / "outside" / "secret", root() / "inner" / "to_secret");
  ASSERT_TRUE(inner.link("to_secret", "link_twice"));
  EXPECT_TRUE(fs::is_symlink(root() / "inner" / "link_twice")) << "the link itself got the name";
  EXPECT_EQ(fs::hard_link_count(dir_.path / "outside" / "secret"), 1u);

  const FileMetadata held = inner.metadata().value();
  struct stat st {};
  ASSERT_EQ(::stat((root() / "inner").c_str(), &st), 0);
  EXPECT_EQ(held.inode, static_cast<std::uint64_t>(st.st_ino));
}

// Every folder made on the way is this user's alone whatever the umask; a
// folder that exists keeps its mode, and links to folders on the way are
// followed.
TEST_F(FolderWalk, PrivateFoldersAreMadeForThisUserAloneWhateverTheUmask) {
  fs::create_directories(dir_.path / "shared");
  fs::permissions(dir_.path / "shared", static_cast<fs::perms>(0755));
  fs::create_directory_symlink(dir_.path / "shared", dir_.path / "shared_link");
  const fs::path made = dir_.path / "shared_link" / "a" / "b" / "c";
  const mode_t before = ::umask(0);
  const auto result = make_private_folders(made);
  ::umask(before);
  ASSERT_TRUE(result) << result.error().text();
  for (const fs::path& folder : {dir_.path / "shared" / "a", dir_.path / "shared" / "a" / "b", made}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  struct stat shared {};
  ASSERT_EQ(::stat((dir_.path / "shared").c_str(), &shared), 0);
  EXPECT_EQ(shared.st_mode & 07777, 0755u) << "an existing folder keeps its mode";
  EXPECT_TRUE(make_private_folders(made)) << "all there already";
  std::ofstream(dir_.path / "shared" / "file") << "x";
  EXPECT_EQ(make_private_folders(dir_.path / "shared" / "file" / "below").error().os_code(), ENOTDIR);
}

}  // namespace
}  // namespace tervox::platform
