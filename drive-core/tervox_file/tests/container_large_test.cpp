// A whole gibibyte through the container: 128 full frames, 64-bit totals and
// the fixed memory use of both directions. The source is a sparse file, so
// creating it costs nothing and reading it costs no disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tervox/tervox_file/container.h"
#include "tervox/tervox_file/file_hash.h"

namespace tervox::tervox_file {
namespace {

namespace fs = std::filesystem;

TEST(ContainerLargeTest, OneGibibyteRoundTrip) {
  constexpr std::uint64_t kSize = 1ull << 30;
  fs::path dir = fs::temp_directory_path() / ("tervox-container-large-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path source = dir / "source.bin";
  int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  // A few non-zero bytes at frame boundaries, so that a frame written twice
  // or out of place would change the content.
  for (std::uint64_t at : std::initializer_list<std::uint64_t>{0, 8388607, 8388608, kSize / 2, kSize - 1}) {
    unsigned char b = static_cast<unsigned char>(at % 251 + 1);
    ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
  }
  ::close(fd);
  std::string content_hash = sha256_file(source).value();

  std::array<unsigned char, 32> key{};
  key.fill(0x5a);
  auto info = encrypt_file(source, dir / "big.tervox", MasterKeyView(key));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->original_size, kSize);
  unsigned char prefix[12];
  int in = ::open((dir / "big.tervox").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::read(in, prefix, sizeof prefix), 12);
  ::close(in);
  std::uint64_t header_length = (std::uint64_t{prefix[8]} << 24) | (prefix[9] << 16) | (prefix[10] << 8) | prefix[11];
  // 128 frames of 8 MiB, each with 36 bytes of lengths, nonce and tag.
  EXPECT_EQ(info->stored_size, 12 + header_length + kSize + 128 * 36);
  EXPECT_EQ(info->stored_size, fs::file_size(dir / "big.tervox"));
  fs::remove(source);

  auto out = decrypt_file(dir / "big.tervox", dir / "plain.bin", MasterKeyView(key), content_hash);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->size, kSize);
  EXPECT_EQ(fs::file_size(dir / "plain.bin"), kSize);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tervox::tervox_file
