/*
 * Builds real folder trees on disk, runs the scanner over them and compares what comes back: the
 * sorted entries, byte totals, skipped names, errors and the order of visitor calls. Each test
 * that needs a tree makes its own Scratch folder, so no files are shared between tests. Tree
 * shapes are mostly data, a TreeCase whose Items make() turns into files, links, pipes or sockets
 * before scan_root runs. Tests of callbacks go through scan_root_cancellable with a ScanVisitor
 * that records, fails or deletes files during the walk, or with a pair of lambdas. Setup has to be
 * finished before the scan, since sizes, times and permissions are read from the live file system.
 */
#include "tervox/scanner/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tervox/foundation/ids.h"
#include "tervox/foundation/unicode.h"
#include "tervox/testing/child_process.h"

namespace tervox::scanner {
namespace {

namespace fs = std::filesystem;

// Owns one temporary folder for the length of a test. The random id in the name keeps tests that
// run at the same time out of each other's trees.
struct Scratch {
  Scratch() : path(fs::temp_directory_path() / ("tervox-scan-" + new_random_id())) { fs::create_directories(path); }
  ~Scratch() {
    // The error_code form of remove_all reports a failed removal here instead of throwing, which
    // inside a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// Creates missing parent folders first, because ofstream does not. The stream is a temporary, so
// it is flushed and closed by the end of its statement and a later scan sees the full size. A size
// of 0 still creates the file.
void write_file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// One way of putting something into a tree.
enum class Kind { File, Dir, FileLink, DirLink, Fifo, Socket };
struct Item {
  Kind kind;
  std::string path;  // relative to the root; for links "path->target"
  // Read for Kind::File alone; the other kinds ignore it.
  std::size_t size = 1;
};

// Returns void because the ASSERT_ macros need that. A failed one leaves this function only, and
// the calling test goes on with the failure recorded.
void make(const fs::path& root, const Item& item) {
  // For "inner->real" the arrow is at 5, so the link is "inner" and the target, from position 7,
  // is "real". Without an arrow find gives npos, and substr(0, npos) keeps the whole path.
  const auto arrow = item.path.find("->");
  const fs::path p = root / item.path.substr(0, arrow);
  fs::create_directories(p.parent_path());
  switch (item.kind) {
    case Kind::File:
      write_file(p, item.size);
      break;
    case Kind::Dir:
      fs::create_directories(p);
      break;
    case Kind::FileLink:
      // The target is joined to the root and so does not depend on the folder the link lies in. It
      // need not exist: "dangling->nowhere" makes a link that leads to nothing.
      fs::create_symlink(root / item.path.substr(arrow + 2), p);
      break;
    case Kind::DirLink:
      fs::create_directory_symlink(root / item.path.substr(arrow + 2), p);
      break;
    case Kind::Fifo:
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      break;
    case Kind::Socket: {
      // bind() is what creates the socket's name in the folder. Closing the descriptor afterwards
      // leaves that name on disk, which is all the scan needs to meet.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // sun_path is a small fixed array. The strict comparison leaves room for the closing zero,
      // which the zeroed addr supplies since strncpy copies at most one byte less than the array
      // holds.
      ASSERT_LT(p.native().size(), sizeof(addr.sun_path));
      std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      ::close(fd);
      break;
    }
  }
}

// Keeps the order of the entries, so comparing the result with a list checks the sorting as well
// as the content.
std::vector<std::string> paths_of(const ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.relative_path);
  return out;
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores; `expected` must be written in byte order, and
// `partitions` are paths relative to the root.
struct TreeCase {
  std::string name;
  std::vector<Item> items;
  std::vector<std::string> partitions;
  std::vector<std::string> expected;
  // Counts names that are not UTF-8. Links, pipes and sockets are left out of the entries without
  // being counted, so their rows keep 0.
  std::uint64_t expected_skipped = 0;
};

class ScanTreeTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ScanTreeTest, ListsExactlyTheRegularFilesInByteOrder) {
  // Sockets need a short path.
  Scratch scratch;
  const auto& c = GetParam();
  for (const auto& item : c.items) make(scratch.path, item);
  auto r = scan_root(scratch.path, c.partitions);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(paths_of(*r), c.expected);
  // Adds up the entries' own sizes instead of using a number from the table. For NestedFolders
  // that is 7 + 0 + 3 = 10.
  std::uint64_t sum = 0;
  for (const auto& e : r->entries) sum += e.byte_size;
  EXPECT_EQ(r->total_bytes, sum);
  EXPECT_EQ(r->skipped_names, c.expected_skipped);
  EXPECT_EQ(r->skipped.size(), c.expected_skipped);  // each one shown
  // front() on an empty vector is undefined, and most rows skip nothing.
  if (!r->skipped.empty()) {
    EXPECT_EQ(r->skipped.front(), r->skipped_example);
  }
  EXPECT_EQ(r->root, scratch.path);
}

// Order is by the bytes of the whole path: "a/x" comes before "a0" because '/' is 0x2F and '0' is
// 0x30, and capitals come before small letters. A partition may name a single file as well as a
// folder. In the last row the count is 2: the file with the bad name and the folder with the bad
// name, whose inner file is neither listed nor counted separately.
INSTANTIATE_TEST_SUITE_P(
    Trees, ScanTreeTest,
    ::testing::Values(
        TreeCase{"Empty", {}, {}, {}},
        TreeCase{"EmptyFoldersLeaveNoTrace", {{Kind::Dir, "a/b/c"}, {Kind::Dir, "d"}}, {}, {}},
        TreeCase{"NestedFolders",
                 {{Kind::File, "top.txt", 3}, {Kind::File, "a/b/c/deep.bin", 7}, {Kind::File, "a/mid", 0}},
                 {},
                 {"a/b/c/deep.bin", "a/mid", "top.txt"}},
        TreeCase{"ByteOrderCaseAndSlash",
                 {{Kind::File, "b.txt"}, {Kind::File, "B.txt"}, {Kind::File, "a/x"}, {Kind::File, "a0"}},
                 {},
                 {"B.txt", "a/x", "a0", "b.txt"}},
        // Linux names are case-sensitive: a partition leaves out only the
        // folder its child job walks, never a sibling differing in case.
        TreeCase{"PartitionsExactAndNotPrefixes",
                 {{Kind::File, "Photos/a.jpg"},
                  {Kind::File, "photos/b.jpg"},
                  {Kind::File, "Photos2/c.jpg"},
                  {Kind::File, "ФОТО/d.jpg"},
                  {Kind::File, "фото/e.jpg"},
                  {Kind::File, "keep.txt"}},
                 {"Photos", "фото"},
                 {"Photos2/c.jpg", "keep.txt", "photos/b.jpg", "ФОТО/d.jpg"}},
        TreeCase{
            "NestedPartitionFile", {{Kind::File, "a/b/c.txt"}, {Kind::File, "a/bc.txt"}}, {"a/b/c.txt"}, {"a/bc.txt"}},
        TreeCase{"LinksNeitherListedNorEntered",
                 {{Kind::File, "real/f.txt"},
                  {Kind::DirLink, "inner->real"},
                  {Kind::FileLink, "alias.txt->real/f.txt"},
                  {Kind::FileLink, "dangling->nowhere"}},
                 {},
                 {"real/f.txt"}},
        TreeCase{"FifosAndSocketsSkipped",
                 {{Kind::Fifo, "pipe"}, {Kind::Socket, "s/sock"}, {Kind::File, "s/file"}},
                 {},
                 {"s/file"}},
        TreeCase{"NonUtf8NamesSkippedAndCounted",
                 {{Kind::File, "ok.txt"},
                  {Kind::File, "bad\xff.txt"},
                  {Kind::File,
                   "bad\xfe"
                   "dir/inner.txt"},
                  {Kind::File, "\xd0\x9f\xd1\x80\xd0\xb8.txt"}},
                 {},
                 {"ok.txt", "\xd0\x9f\xd1\x80\xd0\xb8.txt"},
                 2}),
    [](const auto& info) { return info.param.name; });

TEST(ScanRoot, RootThatIsNotAFolderIsRefused) {
  Scratch scratch;
  write_file(scratch.path / "file", 1);
  fs::create_directories(scratch.path / "real");
  fs::create_directory_symlink(scratch.path / "real", scratch.path / "link");
  // "link" leads to a real folder and is still refused, so the root itself is not followed through
  // a symbolic link. A missing root is a different error, NotFound, checked after the loop.
  for (const char* name : {"file", "link"}) {
    auto r = scan_root(scratch.path / name, {});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text(), "Sync root is not a directory");
  }
  auto missing = scan_root(scratch.path / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST(ScanRoot, SizesAndTimes) {
  Scratch scratch;
  write_file(scratch.path / "new", 5);
  write_file(scratch.path / "old", 2);
  // The first element is the access time, left alone by UTIME_OMIT; the second is the modification
  // time the scan reports. 1'700'000'000 seconds and 123 nanoseconds become
  // 1'700'000'000'000'000'123 in the entry.
  const timespec new_times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123}};
  // Ten seconds before 1970. The entry then carries no time at all instead of a negative one,
  // while its size is still reported.
  const timespec old_times[2] = {{0, UTIME_OMIT}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (scratch.path / "new").c_str(), new_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (scratch.path / "old").c_str(), old_times, 0), 0);
  auto r = scan_root(scratch.path, {});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[0], (ScanEntry{"new", 5, 1'700'000'000'000'000'123}));
  EXPECT_EQ(r->entries[1], (ScanEntry{"old", 2, std::nullopt}));
  EXPECT_EQ(r->total_bytes, 7u);
}

TEST(ScanRoot, UnreadableSubfolderFailsTheWholeScan) {
  Scratch scratch;
  write_file(scratch.path / "a.txt", 1);
  write_file(scratch.path / "locked/b.txt", 1);
  // Others may list and enter the root, so the scan in the unprivileged run gets as far as
  // "locked" and fails there, not at the root.
  fs::permissions(scratch.path, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(scratch.path / "locked", fs::perms::none);
  // A process running as root bypasses permission bits and would read "locked" anyway, so the scan
  // runs without privileges. The checks are folded into the one bool that comes back.
  const bool refused = tervox::testing::run_unprivileged([&] {
    auto r = scan_root(scratch.path, {});
    return !r && r.error().kind() == IoErrorKind::PermissionDenied &&
           r.error().text() == "Permission denied (os error 13)";
  });
  // Must come before Scratch is destroyed: without these rights an ordinary user could not empty
  // "locked", and the folder would stay behind.
  fs::permissions(scratch.path / "locked", fs::perms::owner_all);
  EXPECT_TRUE(refused) << "the scan must fail with PermissionDenied in the system's text";
}

// Deletes the other files of the folder when the first one is seen: they
// were listed already but are gone before their metadata is read.
struct DeleteSiblings final : ScanVisitor {
  std::expected<void, IoError> on_file(const ScanEntry& e) override {
    // Without this flag a later call would delete again, and the file seen first could be lost
    // too.
    if (!done) {
      done = true;
      for (const auto& item : fs::directory_iterator(folder)) {
        if (item.path().filename() != fs::path(e.relative_path).filename()) fs::remove(item.path());
      }
    }
    return {};
  }
  std::expected<void, IoError> on_step(std::uint64_t, std::uint64_t, std::string_view) override { return {}; }
  fs::path folder;
  bool done = false;
};

TEST(ScanRoot, FileGoneBeforeItsMetadataIsAbsentFromTheScan) {
  Scratch scratch;
  for (int i = 0; i < 8; ++i) write_file(scratch.path / "tmp" / ("part" + std::to_string(i)), 1);
  DeleteSiblings visitor;
  visitor.folder = scratch.path / "tmp";
  auto r = scan_root_cancellable(scratch.path, {}, visitor);
  ASSERT_TRUE(r) << r.error().text();
  // Of 8 files 7 vanish during the walk. They cost neither an error nor an entry; only the number
  // is checked, not which file remained.
  EXPECT_EQ(r->entries.size(), 1u);
}

struct Recorder final : ScanVisitor {
  std::expected<void, IoError> on_file(const ScanEntry& e) override {
    calls.push_back("file " + e.relative_path);
    return {};
  }
  std::expected<void, IoError> on_step(std::uint64_t entries, std::uint64_t bytes, std::string_view path) override {
    calls.push_back("step " + std::to_string(entries) + " " + std::to_string(bytes) + " " + std::string(path));
    step_paths.emplace_back(path);
    // 0 means never fail. The call is recorded before this test, so the failing call is itself in
    // `calls`, and calls to on_file count towards the limit although only a step can fail.
    if (fail_at_call != 0 && calls.size() >= fail_at_call)
      return std::unexpected(IoError(IoErrorKind::Other, "enough"));
    return {};
  }
  std::vector<std::string> calls;
  std::vector<std::string> step_paths;
  std::size_t fail_at_call = 0;
};

// Folder and file steps alike carry the path relative to the root, a
// folder's whole path below the root included.
TEST(ScanRootCancellable, VisitorSeesFilesThenStepsAndFoldersBeforeEntry) {
  Scratch scratch;
  write_file(scratch.path / "sub/deep/f", 4);
  write_file(scratch.path / "sub/g", 2);
  Recorder rec;
  auto r = scan_root_cancellable(scratch.path, {}, rec);
  ASSERT_TRUE(r) << r.error().text();
  // A folder's step comes before its content and adds nothing to the totals, hence two steps with
  // 0 0. Then f brings 1 entry and 4 bytes, and g makes it 2 entries and 4 + 2 = 6 bytes.
  const std::vector<std::string> expected = {"step 0 0 sub",        "step 0 0 sub/deep", "file sub/deep/f",
                                             "step 1 4 sub/deep/f", "file sub/g",        "step 2 6 sub/g"};
  EXPECT_EQ(rec.calls, expected);
}

// The queue's title shows the job folder's path, "/" and the step's path:
// at every step of a walk inside a subfolder, in both forms, that names the
// folder or file the step is at.
TEST(ScanRootCancellable, EveryStepPathJoinedToTheRootNamesItsEntry) {
  Scratch scratch;
  const fs::path root = scratch.path / "Фото";
  write_file(root / "a/b/1.jpg", 1);
  write_file(root / "a/2.jpg", 1);
  write_file(root / "3.jpg", 1);
  const std::vector<std::string> expected = {"3.jpg", "a", "a/2.jpg", "a/b", "a/b/1.jpg"};

  Recorder rec;
  auto visited = scan_root_cancellable(root, {}, rec);
  ASSERT_TRUE(visited) << visited.error().text();
  EXPECT_EQ(rec.step_paths, expected) << "the visitor's steps";

  std::vector<std::string> two_way_steps;
  // The two-way form takes a progress callback that cannot fail and a separate question whether to
  // stop; answering false lets the walk reach its end.
  auto two_way = scan_root_cancellable(
      root, {}, [&](std::uint64_t, std::uint64_t, std::string_view path) { two_way_steps.emplace_back(path); },
      [] { return false; });
  ASSERT_TRUE(two_way) << two_way.error().text();
  EXPECT_EQ(two_way_steps, expected) << "the two-way form's steps";

  for (const std::string& path : two_way_steps) {
    const fs::path shown = root.string() + "/" + path;
    EXPECT_TRUE(fs::exists(fs::symlink_status(shown))) << shown;
    // Works because in this tree each file name has a dot and no folder name does.
    EXPECT_EQ(fs::is_directory(shown), path.find('.') == std::string::npos) << shown;
  }
}

TEST(ScanRootCancellable, VisitorErrorEndsTheWalkUnchanged) {
  Scratch scratch;
  for (int i = 0; i < 10; ++i) write_file(scratch.path / ("f" + std::to_string(i)), 1);
  Recorder rec;
  rec.fail_at_call = 4;  // the second file's step
  auto r = scan_root_cancellable(scratch.path, {}, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "enough");
  // Each file makes two calls, on_file and on_step, so the walk ends at the second of ten files
  // and nothing is called after the error.
  EXPECT_EQ(rec.calls.size(), 4u);
}

// The full walk keeps each entry's own metadata beside it, through the sort;
// the plain walk keeps none.
TEST(ScanRootCancellable, FullDetailKeepsEachEntrysMetadataInEntryOrder) {
  Scratch scratch;
  // Listed in another order than the paths sort, in folders and not.
  const std::vector<std::pair<std::string, std::size_t>> files = {{"z", 1}, {"b/y", 2}, {"a", 3}, {"b/c/x", 4}};
  for (const auto& [path, size] : files) write_file(scratch.path / path, size);
  // Sets a mode that, under a usual umask, differs from the other files', so metadata paired with
  // the wrong entry would show. It has to precede the scan because chmod also moves the change
  // time compared below.
  ASSERT_EQ(::chmod((scratch.path / "a").c_str(), 0600), 0);
  Recorder rec;
  auto full = scan_root_cancellable(scratch.path, {}, rec, ScanDetail::Full);
  ASSERT_TRUE(full) << full.error().text();
  ASSERT_EQ(full->entries.size(), files.size());
  // The two vectors are matched by index alone, so both lengths must be right before the loop
  // reads them side by side.
  ASSERT_EQ(full->metadata.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ScanEntry& entry = full->entries[i];
    const platform::FileMetadata& meta = full->metadata[i];
    struct stat st {};
    ASSERT_EQ(::stat((scratch.path / entry.relative_path).c_str(), &st), 0);
    EXPECT_EQ(meta.size, entry.byte_size) << entry.relative_path;
    EXPECT_EQ(meta.inode, st.st_ino) << entry.relative_path;
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(meta.permissions, st.st_mode & 07777) << entry.relative_path;
    EXPECT_EQ(meta.changed, (platform::FileTime{st.st_ctim.tv_sec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec)}));
    EXPECT_TRUE(meta.is_regular);
  }
  Recorder plain_rec;
  // Leaves out the detail argument, so this is the default walk: same entries, no metadata.
  auto plain = scan_root_cancellable(scratch.path, {}, plain_rec);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->entries, full->entries);
  EXPECT_TRUE(plain->metadata.empty());
}

TEST(ScanRootCancellable, TwoWayStopAfterFirstEntry) {
  Scratch scratch;
  write_file(scratch.path / "a", 1);
  write_file(scratch.path / "b", 1);
  std::vector<std::uint64_t> totals;
  // The stop is wanted from the start, yet one progress report gets through before the walk ends
  // with Interrupted. Its second number is 0 although both files hold a byte.
  auto r = scan_root_cancellable(
      scratch.path, {}, [&](std::uint64_t, std::uint64_t total, std::string_view) { totals.push_back(total); },
      [] { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(r.error().text(), "stop");
  EXPECT_EQ(totals, std::vector<std::uint64_t>{0});
}

TEST(SkippedNames, LossyDisplayAndText) {
  // 0xFF can never occur in UTF-8 and the final 0xD0 lacks its second byte, so each becomes
  // U+FFFD, the bytes EF BF BD. The literal is split because 'b' is a hex digit and would
  // otherwise be read as part of the escape.
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b\xd0"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xd0\x9f"), "\xd0\x9f");
  EXPECT_EQ(skipped_names_text(2, "x\xEF\xBF\xBD"),
            "Пропущено файлов с недопустимыми именами (не UTF-8): 2, например «x\xEF\xBF\xBD»");
}

}  // namespace
}  // namespace tervox::scanner
