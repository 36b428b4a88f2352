/*
 * Compares the file hash under test with a second SHA-256 taken in one call over the whole content
 * held in memory. Every test works in its own temporary directory and fills its files with a
 * repeatable byte pattern. Callbacks passed to the cancellable form count how often it asks and
 * with what totals, and inject an error or a stop to see what comes back. The remaining tests
 * cover paths that cannot be hashed and a file that is still open for writing.
 */
#include "tervox/tervox_file/file_hash.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "tervox/foundation/ids.h"

namespace tervox::tervox_file {
namespace {

namespace fs = std::filesystem;

class FileHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that go on at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("tervox-hash-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write_file(const std::string& name, std::size_t size) {
    std::string content(size, '\0');
    // 131 is odd, so the pattern passes through all 256 byte values before it repeats: 7, 138, 13
    // and so on.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xff);
    auto p = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }

  static std::string reference(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    return hex_lower(std::span<const unsigned char>(digest, sizeof digest));
  }

  fs::path dir_;
};

// The check receives the running byte total after each block of 131072 bytes. Size 3 * 131072 + 5
// gives four calls, the last for the 5 remaining bytes (393216 + 5 = 393221). A file of exactly
// one block gets no extra call at its end, and an empty one gets none.
TEST_F(FileHashTest, BlockBoundariesAndCheckCalls) {
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> calls;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {131072, {131072}},
      {131073, {131072, 131073}},
      {3 * 131072 + 5, {131072, 262144, 393216, 393221}},
  };
  for (const auto& c : cases) {
    auto p = write_file("f" + std::to_string(c.size), c.size);
    std::vector<std::uint64_t> calls;
    auto h = sha256_file_cancellable(p, HashBlockCheck([&](std::uint64_t n) -> std::expected<void, IoError> {
                                       calls.push_back(n);
                                       return {};
                                     }));
    ASSERT_TRUE(h.has_value()) << c.size;
    EXPECT_EQ(*h, reference(p)) << c.size;
    EXPECT_EQ(*h, sha256_file(p).value());
    EXPECT_EQ(calls, c.calls) << c.size;
  }
  // A literal digest ties the result to something other than the reference helper.
  EXPECT_EQ(sha256_file(write_file("empty", 0)).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(FileHashTest, CheckErrorStopsWithinOneBlock) {
  auto p = write_file("big", 10 * 131072);
  int calls = 0;
  auto h =
      sha256_file_cancellable(p, HashBlockCheck([&](std::uint64_t) -> std::expected<void, IoError> {
                                // Ten blocks are available but the second call fails, so a count
                                // that stays at 2 shows that no further block was processed.
                                if (++calls == 2)
                                  return std::unexpected(IoError(IoErrorKind::Interrupted, "Проверка остановлена"));
                                return {};
                              }));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(h.error().message(), "Проверка остановлена");
  EXPECT_EQ(calls, 2);
}

TEST_F(FileHashTest, StopFormAnswersInterruptedStop) {
  auto p = write_file("two", 2 * 131072);
  int asked = 0;
  // True on the first question, so one of the two blocks is enough to stop.
  auto stopped = sha256_file_cancellable(p, StopCheck([&] { return ++asked == 1; }));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(stopped.error().message(), "stop");
  EXPECT_EQ(asked, 1);
  // A stop after the last block's check is not seen: the hash completes.
  asked = 0;
  auto done = sha256_file_cancellable(p, StopCheck([&] { return ++asked > 2; }));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(asked, 2);
}

TEST_F(FileHashTest, OpenAndReadFailuresAreReported) {
  auto missing = sha256_file(dir_ / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_FALSE(sha256_file(dir_).has_value());  // a folder cannot be read
}

// A file swapped since its scan for a FIFO (which would block the open for
// ever without a writer), a link or a device is refused at once.
TEST_F(FileHashTest, OnlyARegularFileIsHashedAndNothingBlocks) {
  auto target = write_file("target", 10);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(target, dir_ / "link");
  for (const fs::path& p : {dir_ / "fifo", dir_ / "link", fs::path("/dev/null")}) {
    auto h = sha256_file(p);
    EXPECT_FALSE(h.has_value()) << p;
  }
  // The loop accepts any error; only the FIFO's kind is fixed here.
  EXPECT_EQ(sha256_file(dir_ / "fifo").error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(*sha256_file(target), reference(target));
}

TEST_F(FileHashTest, HashesAFileAnotherWriterHoldsOpen) {
  auto p = write_file("open", 1000);
  // Append mode keeps the 1000 bytes, and the flush makes the four new ones visible while the
  // writer is still open, so both hashes cover 1004 bytes.
  std::ofstream writer(p, std::ios::binary | std::ios::app);
  writer << "more";
  writer.flush();
  auto h = sha256_file(p);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, reference(p));
}

}  // namespace
}  // namespace tervox::tervox_file
