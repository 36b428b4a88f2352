#pragma once
// The encrypted file container ("TERVOX File"): a file body sealed in chunks
// of at most 8 MiB with AES-256-GCM under a random per-file key, which is
// itself sealed under the account's 32-byte master key. The byte layout is
// documented at the top of src/container.cpp.
//
// Both operations are synchronous, keep no state between calls, and may run
// on several threads at once for different destinations. The destination is
// either left untouched or replaced whole by a complete, flushed file: output
// goes to a sibling staging file that is renamed over the destination only
// after every check passed. Two destinations in one folder whose names differ
// only in their extension share one staging name and must not be written at
// the same time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tervox/platform/io_error.h"

namespace tervox::tervox_file {

inline constexpr std::size_t kMasterKeySize = 32;
// The chunk size of every container: large enough that per-chunk overhead
// (36 bytes and one seal) is negligible, small enough that a call holds only
// a few chunk buffers in memory whatever the file size.
inline constexpr std::uint32_t kContainerChunkSize = 8388608;
// A header longer than this is refused before it is read.
inline constexpr std::uint32_t kMaxHeaderLength = 1048576;

// The caller's master key. The caller owns the buffer (and wipes it); the
// container code copies it only into the cipher context, which OpenSSL wipes.
using MasterKeyView = std::span<const unsigned char, kMasterKeySize>;

enum class ContainerErrorKind {
  Io,
  // Not produced on this platform: the random source aborts the process
  // instead of failing (tervox/platform/random.h).
  Random,
  Serialize,
  Crypto,
  HeaderTooLarge,
  // Not produced by the writer as it is: a chunk never exceeds one read of
  // 8 MiB, which always fits the 32-bit length fields.
  ChunkTooLarge,
  NoParent,
  Invalid,
};

// The error of the container operations. Its text is the user-facing message.
// Authentication failures never say which part failed (wrong key, altered
// header, moved or foreign chunk all give Crypto).
class ContainerError {
 public:
  explicit ContainerError(ContainerErrorKind kind) : kind_(kind) {}
  static ContainerError io(IoError error) { return ContainerError(std::move(error)); }
  // A JSON error of writing or reading the header; `message` is its own text.
  static ContainerError serialize(std::string message) { return ContainerError(std::move(message)); }

  ContainerErrorKind kind() const { return kind_; }
  // The I/O error of an Io failure, else null.
  const IoError* io_error() const { return std::get_if<IoError>(&detail_); }
  std::string text() const;

 private:
  explicit ContainerError(IoError error) : kind_(ContainerErrorKind::Io), detail_(std::move(error)) {}
  explicit ContainerError(std::string message) : kind_(ContainerErrorKind::Serialize), detail_(std::move(message)) {}

  ContainerErrorKind kind_;
  std::variant<std::monostate, IoError, std::string> detail_;
};

// The header record as the reader fills it, before any check of its values.
struct ReadHeader {
  std::uint8_t version = 0;
  std::string cipher;
  std::uint64_t chunk_size = 0;
  std::string file_id;           // base64
  std::string key_nonce;         // base64
  std::string wrapped_file_key;  // base64
  std::uint64_t original_size = 0;

  bool operator==(const ReadHeader&) const = default;
};

// Reads the header JSON: an object with the seven keys in any order (unknown
// keys skipped, a repeated or missing key refused) or an array of the seven
// values in order. Failures are Serialize with the JSON reader's text.
[[nodiscard]] std::expected<ReadHeader, ContainerError> parse_read_header(std::string_view json);

// The associated data that binds a wrapped file key to its container: the
// version-2 form for version 2, the version-1 form for any other value.
[[nodiscard]] std::vector<unsigned char> file_key_aad(std::uint8_t version, std::span<const unsigned char> file_id,
                                                      std::uint64_t original_size);

struct EncryptedFileInfo {
  std::filesystem::path path;   // the destination written
  std::string sha256;           // SHA-256 of the container file, 64 lower-case hex
  std::uint64_t original_size;  // size of the plain source at the start
  std::uint64_t stored_size;    // size of the container file after the rename
};

struct DecryptedFileInfo {
  std::filesystem::path path;  // the destination written
  std::uint64_t size;          // number of plain bytes written (the header's original_size)
};

// Writes a version-1 container of `source` at `destination` (replacing an
// existing file there only on success). The staging sibling is the
// destination's name with its extension replaced by "tervox.tmp".
[[nodiscard]] std::expected<EncryptedFileInfo, ContainerError> encrypt_file(const std::filesystem::path& source,
                                                                            const std::filesystem::path& destination,
                                                                            MasterKeyView master_key);

// Reads a version-1 or version-2 container and writes the plain file at
// `destination` (replacing an existing file there only on success). The
// staging sibling uses the extension "decrypt.tmp". The plain length must
// equal the header's `original_size`; when `expected_sha256` is given (the
// content hash the caller knows, 64 lower-case hex) the plain bytes must hash
// to it as well, which is what refuses a version-1 container cut at a frame
// boundary whose `original_size` was lowered to match. A mismatch is Invalid.
[[nodiscard]] std::expected<DecryptedFileInfo, ContainerError> decrypt_file(
    const std::filesystem::path& container, const std::filesystem::path& destination, MasterKeyView master_key,
    std::optional<std::string_view> expected_sha256 = std::nullopt);

// The staging sibling of `destination`: the extension of its file name (the
// part after the last dot; a leading dot starts no extension) replaced by
// `suffix`, or ".suffix" appended when the name has none.
[[nodiscard]] std::filesystem::path staging_sibling(const std::filesystem::path& destination, std::string_view suffix);

}  // namespace tervox::tervox_file
