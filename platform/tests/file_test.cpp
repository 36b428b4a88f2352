#include "tervox/platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace tervox::platform {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void put_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

constexpr OpenOptions kReadWrite{.access = OpenOptions::Access::ReadWrite};

// Reads answer fewer bytes than asked only where the file ends, and a read at
// or past the end answers none; positional reads leave the file's offset alone.
TEST(File, ReadsAreShortOnlyAtTheEnd) {
  testing::TempDir dir("tervox-file-reads-");
  put_file(dir.path / "f", "0123456789");
  auto file = open_file(dir.path / "f", OpenOptions{});
  ASSERT_TRUE(file.has_value()) << file.error().text();
  const struct {
    std::uint64_t offset;
    std::size_t want;
    std::string got;
  } cases[] = {{0, 4, "0123"}, {6, 4, "6789"}, {7, 8, "789"}, {9, 1, "9"}, {10, 4, ""}, {25, 4, ""}, {3, 0, ""}};
  for (const auto& c : cases) {
    std::string out(c.want, '\0');
    auto n = file->read_at(std::span<char>(out), c.offset);
    ASSERT_TRUE(n.has_value()) << c.offset;
    out.resize(*n);
    EXPECT_EQ(out, c.got) << "at " << c.offset << " for " << c.want;
  }
  // The offset is still at the start: the sequential reads see everything.
  unsigned char first[3];
  ASSERT_EQ(file->read_full(std::span<unsigned char>(first)).value(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 3), "012");
  std::string rest(20, '\0');
  ASSERT_EQ(file->read_full(std::span<char>(rest)).value(), 7u);
  EXPECT_EQ(rest.substr(0, 7), "3456789");
  EXPECT_EQ(file->read(std::span<char>(rest)).value(), 0u);
}

// A pipe hands its bytes over in the pieces they were written in: a full read
// waits for the rest instead of answering the first piece.
TEST(File, AFullReadCollectsEveryPieceOfAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  auto reader = open_file("/proc/self/fd/" + std::to_string(ends[0]), OpenOptions{});
  ::close(ends[0]);
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  ASSERT_EQ(::write(ends[1], "ab", 2), 2);
  std::string out(6, '\0');
  std::expected<std::size_t, IoError> got = 0u;
  std::thread read([&] { got = reader->read_full(std::span<char>(out)); });
  ASSERT_EQ(::write(ends[1], "cd", 2), 2);
  ASSERT_EQ(::write(ends[1], "ef", 2), 2);
  read.join();
  ::close(ends[1]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 6u);
  EXPECT_EQ(out, "abcdef");
}

TEST(File, PositionalWritesTruncationAndLength) {
  testing::TempDir dir("tervox-file-writes-");
  auto file = create_new_file(dir.path / "f", 0600);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_TRUE(file->write_all("head").has_value());
  ASSERT_TRUE(file->write_all_at("XY", 1).has_value());
  // Past the end: the gap reads as zero bytes.
  ASSERT_TRUE(file->write_all_at("end", 6).has_value());
  EXPECT_EQ(file->length().value(), 9u);
  // The sequential offset stayed after "head".
  const unsigned char tail[] = {'!'};
  ASSERT_TRUE(file->write_all(std::span<const unsigned char>(tail)).has_value());
  ASSERT_TRUE(file->sync_data().has_value());
  EXPECT_EQ(file_bytes(dir.path / "f"), std::string("hXYd!\0end", 9));

  ASSERT_TRUE(file->truncate(3).has_value());
  EXPECT_EQ(file->metadata().value().size, 3u);
  ASSERT_TRUE(file->seek(1).has_value());
  ASSERT_TRUE(file->write_all("Z").has_value());
  ASSERT_TRUE(file->sync().has_value());
  ASSERT_TRUE(file->set_mode(0640).has_value());
  EXPECT_EQ(file->metadata().value().permissions, 0640u);
  EXPECT_TRUE(file->metadata().value().is_regular);
  ASSERT_TRUE(file->close().has_value());
  EXPECT_FALSE(file->is_open());
  EXPECT_EQ(file_bytes(dir.path / "f"), "hZY");
}

// What each way of opening refuses, by the system's own text.
TEST(File, OpenOptionsRefuseWhatTheyExclude) {
  testing::TempDir dir("tervox-file-open-");
  put_file(dir.path / "file", "old content");
  fs::create_directories(dir.path / "folder");
  fs::create_symlink(dir.path / "file", dir.path / "link");
  constexpr OpenOptions kWriteNew{.access = OpenOptions::Access::Write, .create = OpenOptions::Create::Exclusive};
  constexpr OpenOptions kNoLink{.follow_link = false};
  constexpr OpenOptions kFolder{.folder = true};
  const struct {
    const char* name;
    OpenOptions options;
    const char* refusal;  // none: it opens
  } cases[] = {
      {"file", OpenOptions{}, nullptr},
      {"missing", OpenOptions{}, "No such file or directory (os error 2)"},
      {"file", kWriteNew, "File exists (os error 17)"},
      {"link", kWriteNew, "File exists (os error 17)"},
      {"link", OpenOptions{}, nullptr},
      {"link", kNoLink, "Too many levels of symbolic links (os error 40)"},
      {"file", kFolder, "Not a directory (os error 20)"},
      {"folder", kFolder, nullptr},
      {"folder", kReadWrite, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto file = open_file(dir.path / c.name, c.options);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(file.has_value()) << c.name << ": " << file.error().text();
    } else {
      ASSERT_FALSE(file.has_value()) << c.name;
      EXPECT_EQ(file.error().text(), c.refusal) << c.name;
    }
  }
  EXPECT_EQ(open_file(dir.path / "file", kWriteNew).error().kind(), IoErrorKind::AlreadyExists);

  // Truncating, relative to an open folder.
  auto folder = open_file(dir.path, kFolder);
  ASSERT_TRUE(folder.has_value());
  auto cut = open_file_at(folder->fd(), "file",
                          OpenOptions{.access = OpenOptions::Access::Write, .truncate = true, .follow_link = false});
  ASSERT_TRUE(cut.has_value()) << cut.error().text();
  ASSERT_TRUE(cut->write_all("new").has_value());
  ASSERT_TRUE(cut->close().has_value());
  EXPECT_EQ(file_bytes(dir.path / "file"), "new");
  EXPECT_TRUE(folder->sync_folder().has_value());
}

// A name planted where a new file is made (a link to someone else's file, a
// leftover) is removed first and what it pointed to is left alone.
TEST(File, ANewFileNeverWritesThroughWhatWasPlantedAtItsName) {
  testing::TempDir dir("tervox-file-new-");
  put_file(dir.path / "victim", "keep me");
  auto folder = open_file(dir.path, OpenOptions{.folder = true});
  ASSERT_TRUE(folder.has_value());
  for (const bool at : {false, true}) {
    fs::remove(dir.path / "planted");
    fs::create_symlink(dir.path / "victim", dir.path / "planted");
    put_file(dir.path / "leftover", "an earlier write");
    for (const char* name : {"planted", "leftover"}) {
      auto file = at ? create_new_file_at(folder->fd(), name) : create_new_file(dir.path / name);
      ASSERT_TRUE(file.has_value()) << name << ": " << file.error().text();
      ASSERT_TRUE(file->write_all("mine").has_value());
      ASSERT_TRUE(file->close().has_value());
      EXPECT_FALSE(fs::is_symlink(dir.path / name)) << name;
      EXPECT_EQ(file_bytes(dir.path / name), "mine") << name;
    }
  }
  EXPECT_EQ(file_bytes(dir.path / "victim"), "keep me");
}

// close() answers the failure of the close itself, once; the destructor of a
// File that gave its descriptor away leaves it open.
TEST(File, CloseReportsItsFailureAndReleaseHandsTheDescriptorOver) {
  testing::TempDir dir("tervox-file-close-");
  put_file(dir.path / "f", "x");
  auto file = open_file(dir.path / "f", OpenOptions{});
  ASSERT_TRUE(file.has_value());
  // Closed behind its back: the descriptor it holds is no longer valid.
  ASSERT_EQ(::close(file->fd()), 0);
  auto closed = file->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "Bad file descriptor (os error 9)");
  EXPECT_TRUE(file->close().has_value()) << "a File that holds nothing closes quietly";

  int kept = -1;
  {
    auto other = open_file(dir.path / "f", OpenOptions{});
    ASSERT_TRUE(other.has_value());
    kept = other->release();
    EXPECT_FALSE(other->is_open());
  }
  EXPECT_EQ(::fcntl(kept, F_GETFD), FD_CLOEXEC) << "open, and opened close-on-exec";
  ::close(kept);

  // Moving a File over another closes the one it replaces.
  auto first = open_file(dir.path / "f", OpenOptions{});
  auto second = open_file(dir.path / "f", OpenOptions{});
  ASSERT_TRUE(first.has_value() && second.has_value());
  const int replaced = first->fd();
  *first = std::move(*second);
  EXPECT_EQ(::fcntl(replaced, F_GETFD), -1);
  EXPECT_FALSE(second->is_open());
  EXPECT_TRUE(first->close().has_value());
}

}  // namespace
}  // namespace tervox::platform
