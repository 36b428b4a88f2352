#include "tervox/tervox_file/file_hash.h"

#include <algorithm>
#include <memory>
#include <span>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/sha256.h"
#include "tervox/platform/regular_file.h"
#include "tervox/tervox_file/texts.h"

namespace tervox::tervox_file {
namespace {

// The smallest buffer a hash reads with: a file that grows while it is read
// still takes few reads.
constexpr std::size_t kSmallestHashBlock = 4096;

std::expected<std::string, IoError> hash_open_file(const platform::File& file, const HashBlockCheck* check) {
  const std::size_t block_size =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(file.size(), kSmallestHashBlock, kHashBlockSize));
  // Only a hint to the kernel's read-ahead, and of use only when there is
  // more than one block to read; hashing is correct without it.
  if (file.size() > block_size) file.advise_sequential();

  Sha256 hash;
  if (!hash.ok()) return std::unexpected(IoError(IoErrorKind::Other, std::string(kDigestFailedText)));

  const auto block = std::make_unique_for_overwrite<unsigned char[]>(block_size);
  std::uint64_t hashed = 0;
  for (;;) {
    // A block comes back short only where the file ended: the read saw its end.
    const std::size_t n = TERVOX_TRY(file.read_at(std::span<unsigned char>(block.get(), block_size), hashed));
    if (n == 0) break;
    hash.update(block.get(), n);
    hashed += n;
    if (check != nullptr) {
      if (auto answer = (*check)(hashed); !answer) return std::unexpected(std::move(answer).error());
    }
    if (n < block_size) break;
  }

  auto digest = hash.finish();
  if (!digest) return std::unexpected(IoError(IoErrorKind::Other, std::string(kDigestFailedText)));
  return std::move(*digest);
}

std::expected<std::string, IoError> hash_file(const std::filesystem::path& path, const HashBlockCheck* check) {
  // The file may have been swapped for a link or a FIFO since it was listed.
  const auto file = TERVOX_TRY(platform::open_regular_file(path));
  return hash_open_file(file, check);
}

}  // namespace

std::expected<std::string, IoError> sha256_file(const std::filesystem::path& path) { return hash_file(path, nullptr); }

std::expected<std::string, IoError> sha256_open_file(const platform::File& file) {
  return hash_open_file(file, nullptr);
}

std::expected<std::string, IoError> sha256_file_cancellable(const std::filesystem::path& path,
                                                            const HashBlockCheck& check) {
  return hash_file(path, &check);
}

std::expected<std::string, IoError> sha256_file_cancellable(const std::filesystem::path& path, const StopCheck& stop) {
  HashBlockCheck check = [&stop](std::uint64_t) -> std::expected<void, IoError> {
    if (stop()) return std::unexpected(IoError(IoErrorKind::Interrupted, "stop"));
    return {};
  };
  return hash_file(path, &check);
}

}  // namespace tervox::tervox_file
