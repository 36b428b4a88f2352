// The encrypted file container ("TERVOX File").
//
// On-disk format. All integers are unsigned big-endian; fields follow each
// other without gaps.
//
//   offset  size  field
//   0       8     magic          "TERVOXF1" (version 1, the only one written)
//                                or "TERVOXF2" (version 2, read only)
//   8       4     header_length  H, at most 1048576
//   12      H     header         UTF-8 JSON object (compact when written):
//                   {"version":1,"cipher":"AES-256-GCM","chunk_size":8388608,
//                    "file_id":<base64 of 16 random bytes>,
//                    "key_nonce":<base64 of 12 random bytes>,
//                    "wrapped_file_key":<base64 of 48 bytes>,
//                    "original_size":<plain byte count>}
//   12+H    ...   frames         zero or more, back to back, to the end of file
//
//   frame:  4 plain_length   1 .. 8388608
//           4 cipher_length  plain_length + 16
//           12 nonce         random per frame (not derived from the index)
//           cipher_length    AES-256-GCM ciphertext followed by its 16-byte tag
//
// There is no frame count and no end marker: the data ends where the file
// ends. An empty plain file has no frame.
//
// Keys and associated data:
//   file key          32 random bytes per container, never stored in the clear
//   wrapped_file_key  AES-256-GCM(master key, key_nonce, key AAD, file key)
//   key AAD v1        "TERVOX-FILE-KEY-V1:" || file_id                  (35 bytes)
//   key AAD v2        "TERVOX-FILE-KEY-V2:" || file_id || u64 original_size
//                     || u32 8388608                                     (47 bytes)
//   frame ciphertext  AES-256-GCM(file key, nonce, chunk AAD, plain bytes)
//   chunk AAD         "TERVOX-CHUNK-V1:" || file_id || u64 frame index   (40 bytes)
//
// A file is a valid container under a master key if and only if: the magic is
// one of the two above; H <= 1048576; the header parses as the record above
// (object keys in any order, unknown keys ignored, no key twice, none
// missing; or an array of the seven values in that order) with `version`
// equal to the magic's version, `cipher` exactly "AES-256-GCM", `chunk_size`
// exactly 8388608, `file_id` and `key_nonce` canonical base64 of 16 and 12
// bytes, and `wrapped_file_key` canonical base64 that opens under the master
// key and the key AAD of its version to exactly 32 bytes; every frame has
// lengths as above and opens under the file key with its own index, the first
// frame being index 0; the file ends exactly after the last frame; and the
// plain lengths add up to `original_size`. Version 1 does not bind
// `original_size` to the key: a version-1 container cut at a frame boundary
// with `original_size` lowered to match is valid by these rules, which is why
// the reader also checks a caller-supplied content hash when it has one.

#include "tervox/tervox_file/container.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "tervox/foundation/base64.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/sha256.h"
#include "tervox/foundation/unicode.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/file.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/file_ops.h"
#include "tervox/platform/random.h"
#include "tervox/platform/regular_file.h"
#include "tervox/tervox_file/texts.h"

namespace tervox::tervox_file {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagicV1 = "TERVOXF1";
constexpr std::string_view kMagicV2 = "TERVOXF2";
constexpr std::string_view kCipherName = "AES-256-GCM";
constexpr std::string_view kKeyAadV1 = "TERVOX-FILE-KEY-V1:";
constexpr std::string_view kKeyAadV2 = "TERVOX-FILE-KEY-V2:";
constexpr std::string_view kChunkAadPrefix = "TERVOX-CHUNK-V1:";
constexpr std::size_t kFileKeySize = 32;
constexpr std::size_t kFileIdSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kFrameHeaderSize = 8;
// Reads of the container below this size go through one buffer, so that a
// file of many tiny frames does not cost several system calls per frame.
constexpr std::size_t kReadBufferSize = 1 << 20;

using Result = std::expected<void, ContainerError>;

ContainerError io_error(IoError e) { return ContainerError::io(std::move(e)); }
ContainerError digest_failed() { return io_error(IoError(IoErrorKind::Other, std::string(kDigestFailedText))); }
ContainerError errno_error(int err) { return io_error(IoError::from_errno(err)); }
ContainerError early_eof(const fs::path& path) {
  return io_error(IoError(IoErrorKind::UnexpectedEof,
                          fmt::format("{}: unexpected end of file", bidi_isolated_path(path.string()))));
}

void put_u32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
void put_u64(unsigned char* p, std::uint64_t v) {
  put_u32(p, static_cast<std::uint32_t>(v >> 32));
  put_u32(p + 4, static_cast<std::uint32_t>(v));
}
std::uint32_t get_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Key material that is wiped when it goes out of scope.
template <std::size_t N>
struct WipedBytes {
  std::array<unsigned char, N> bytes{};
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// One read() of up to `size` bytes.
std::expected<std::size_t, ContainerError> read_once(platform::File& file, unsigned char* out, std::size_t size) {
  auto n = file.read(std::span<unsigned char>(out, size));
  if (!n) return std::unexpected(io_error(std::move(n).error()));
  return *n;
}

Result write_all(platform::File& file, const unsigned char* data, std::size_t size) {
  if (auto written = file.write_all(std::span<const unsigned char>(data, size)); !written) {
    return std::unexpected(io_error(std::move(written).error()));
  }
  return {};
}

std::expected<std::uint64_t, ContainerError> file_size_of(const fs::path& path) {
  auto metadata = platform::read_file_metadata(path);
  if (!metadata) return std::unexpected(io_error(std::move(metadata).error()));
  return metadata->size;
}

// Reads the container: small reads are served from one buffer, large ones
// (frame bodies) go straight into the caller's memory once the buffer is
// drained, so the ciphertext is copied only by the kernel.
class ContainerReader {
 public:
  // `size_hint` (the file's size, when known) keeps the buffer of a small
  // file small.
  ContainerReader(platform::File& file, const fs::path& path, std::uint64_t size_hint)
      : file_(file),
        path_(path),
        capacity_(static_cast<std::size_t>(std::clamp<std::uint64_t>(size_hint, 4096, kReadBufferSize))),
        buffer_(new unsigned char[capacity_]) {}

  // Reads up to `size` bytes, fewer only at the end of the file.
  std::expected<std::size_t, ContainerError> read_up_to(unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      if (begin_ < end_) {
        std::size_t n = std::min(size - done, end_ - begin_);
        std::memcpy(out + done, buffer_.get() + begin_, n);
        begin_ += n;
        done += n;
        continue;
      }
      std::size_t want = size - done;
      if (want >= capacity_) {
        std::size_t n = TERVOX_TRY(read_once(file_, out + done, want));
        if (n == 0) break;
        done += n;
        continue;
      }
      std::size_t n = TERVOX_TRY(read_once(file_, buffer_.get(), capacity_));
      if (n == 0) break;
      begin_ = 0;
      end_ = n;
    }
    return done;
  }

  const fs::path& path() const { return path_; }

  // Reads exactly `size` bytes; an earlier end of file is an Io failure.
  Result read_exact(unsigned char* out, std::size_t size) {
    std::size_t n = TERVOX_TRY(read_up_to(out, size));
    if (n != size) return std::unexpected(early_eof(path_));
    return {};
  }

 private:
  platform::File& file_;
  const fs::path& path_;
  std::size_t capacity_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// One AES-256-GCM key bound to a cipher context, reused for every frame so
// that the key schedule is computed once per file.
class Gcm {
 public:
  static std::expected<Gcm, ContainerError> create(std::span<const unsigned char> key, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::unexpected(ContainerError(ContainerErrorKind::Crypto));
    int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                     : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    if (ok != 1) return std::unexpected(ContainerError(ContainerErrorKind::Crypto));
    return Gcm(std::move(ctx));
  }

  // Seals `size` bytes of `in` into `out` (which may equal `in`) and appends
  // the tag, so `out` needs size + 16 bytes.
  Result seal(const unsigned char* nonce, std::span<const unsigned char> aad, const unsigned char* in, std::size_t size,
              unsigned char* out) {
    int len = 0;
    if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), out, &len, in, static_cast<int>(size)) != 1 ||
        EVP_EncryptFinal_ex(ctx_.get(), out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + size) != 1) {
      return std::unexpected(ContainerError(ContainerErrorKind::Crypto));
    }
    return {};
  }

  // Opens `size` bytes of ciphertext followed by the tag; writes size - 16
  // plain bytes to `out` (which may equal `in`).
  Result open(const unsigned char* nonce, std::span<const unsigned char> aad, unsigned char* in, std::size_t size,
              unsigned char* out) {
    if (size < kTagSize) return std::unexpected(ContainerError(ContainerErrorKind::Crypto));
    std::size_t body = size - kTagSize;
    int len = 0;
    if (EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(ctx_.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx_.get(), out, &len, in, static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, in + body) != 1 ||
        EVP_DecryptFinal_ex(ctx_.get(), out + len, &len) != 1) {
      return std::unexpected(ContainerError(ContainerErrorKind::Crypto));
    }
    return {};
  }

 private:
  explicit Gcm(CipherCtx ctx) : ctx_(std::move(ctx)) {}
  CipherCtx ctx_;
};

std::array<unsigned char, 40> chunk_aad(std::span<const unsigned char> file_id, std::uint64_t index) {
  std::array<unsigned char, 40> aad{};
  std::memcpy(aad.data(), kChunkAadPrefix.data(), kChunkAadPrefix.size());
  std::memcpy(aad.data() + kChunkAadPrefix.size(), file_id.data(), kFileIdSize);
  put_u64(aad.data() + kChunkAadPrefix.size() + kFileIdSize, index);
  return aad;
}

// Creates the destination's parent folder with its ancestors. A path that is
// a root (or empty) has no parent.
Result prepare_parent(const fs::path& destination) {
  if (destination.relative_path().empty()) return std::unexpected(ContainerError(ContainerErrorKind::NoParent));
  fs::path parent = destination.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(errno_error(ec.value()));
  return {};
}

// The staging file, created as a new file of its own: never through a link
// or into a file planted at its name (see platform::create_new_file).
std::expected<platform::File, ContainerError> create_staging(const fs::path& path) {
  auto file = platform::create_new_file(path, 0666);
  if (!file) return std::unexpected(io_error(std::move(file).error()));
  return std::move(*file);
}

// Ends a staged write. After a failure of `written` (or of the flush, close
// or rename here) the staging file is removed, a failure to remove it being
// ignored because the first failure is the one worth reporting; after success
// the file is flushed to the disk and renamed over the destination, the only
// moment the destination changes.
Result commit_staging(Result written, platform::File& out, const fs::path& staging, const fs::path& destination) {
  if (written) {
    if (auto synced = out.sync(); !synced) written = std::unexpected(io_error(std::move(synced).error()));
  }
  // A failure of close on a written file is a write failure.
  if (auto closed = out.close(); !closed && written) written = std::unexpected(io_error(std::move(closed).error()));
  if (written) {
    if (auto moved = platform::rename_replace_durable(staging, destination); !moved) {
      written = std::unexpected(io_error(std::move(moved).error()));
    }
  }
  // The failure already answered is what the caller needs; a staging file
  // left behind keeps only our own temporary name, which the next write of
  // this destination removes before it makes the file again.
  if (!written) (void)platform::remove_file(staging);
  return written;
}

std::string serialize_header(std::span<const unsigned char> file_id, std::span<const unsigned char> key_nonce,
                             std::span<const unsigned char> wrapped, std::uint64_t original_size) {
  nlohmann::ordered_json h;
  h["version"] = 1;
  h["cipher"] = kCipherName;
  h["chunk_size"] = kContainerChunkSize;
  h["file_id"] = base64_encode(file_id, Base64Form::Standard);
  h["key_nonce"] = base64_encode(key_nonce, Base64Form::Standard);
  h["wrapped_file_key"] = base64_encode(wrapped, Base64Form::Standard);
  h["original_size"] = original_size;
  return h.dump();
}

// The frame loop of the writer: frames of whatever one read returns, written
// to `out` and hashed as they go. Returns the plain byte total.
//
// `expected_size` is the source's size at its stat: the buffers hold one
// byte more than that (at most a full chunk), so a small file costs small
// buffers and a file that grew since is still read past its old end.
std::expected<std::uint64_t, ContainerError> encrypt_frames(platform::File& in, platform::File& out, Gcm& gcm,
                                                            std::span<const unsigned char> file_id,
                                                            std::uint64_t expected_size, Sha256& hash) {
  const std::size_t chunk =
      static_cast<std::size_t>(std::min<std::uint64_t>(expected_size, kContainerChunkSize - 1) + 1);
  // One input buffer for the whole file; one output buffer holding a whole
  // frame, so each frame costs one write.
  std::unique_ptr<unsigned char[]> plain(new unsigned char[chunk]());
  std::unique_ptr<unsigned char[]> frame(new unsigned char[kFrameHeaderSize + kNonceSize + chunk + kTagSize]);
  std::uint64_t total = 0;
  for (std::uint64_t index = 0;; ++index) {
    std::size_t n = TERVOX_TRY(read_once(in, plain.get(), chunk));
    if (n == 0) return total;
    unsigned char* nonce = frame.get() + kFrameHeaderSize;
    platform::fill_random(std::span<unsigned char>(nonce, kNonceSize));
    auto aad = chunk_aad(file_id, index);
    unsigned char* cipher = nonce + kNonceSize;
    TERVOX_TRY(gcm.seal(nonce, aad, plain.get(), n, cipher));
    put_u32(frame.get(), static_cast<std::uint32_t>(n));
    put_u32(frame.get() + 4, static_cast<std::uint32_t>(n + kTagSize));
    std::size_t frame_size = kFrameHeaderSize + kNonceSize + n + kTagSize;
    TERVOX_TRY(write_all(out, frame.get(), frame_size));
    hash.update(frame.get(), frame_size);
    total += n;
  }
}

// The frame loop of the reader, from just after the header to the end of the
// file. Writes plain bytes to `out`; returns the plain total.
std::expected<std::uint64_t, ContainerError> decrypt_chunks(ContainerReader& reader, platform::File& out, Gcm& gcm,
                                                            std::span<const unsigned char> file_id,
                                                            std::uint64_t original_size, Sha256* hash) {
  // Grown to the largest frame seen, at most 8 MiB + 28 bytes, and only after
  // a frame's lengths passed their checks.
  std::unique_ptr<unsigned char[]> body;
  std::size_t body_capacity = 0;
  std::uint64_t total = 0;
  for (std::uint64_t index = 0;; ++index) {
    unsigned char lengths[kFrameHeaderSize];
    std::size_t got = TERVOX_TRY(reader.read_up_to(lengths, kFrameHeaderSize));
    if (got == 0) return total;
    if (got != kFrameHeaderSize) return std::unexpected(early_eof(reader.path()));
    std::uint32_t plain_length = get_u32(lengths);
    std::uint32_t cipher_length = get_u32(lengths + 4);
    if (plain_length == 0 || plain_length > kContainerChunkSize ||
        std::uint64_t{cipher_length} != std::uint64_t{plain_length} + kTagSize) {
      return std::unexpected(ContainerError(ContainerErrorKind::Invalid));
    }
    // More plain bytes than the header announces can never be accepted; stop
    // before writing them rather than filling the disk first.
    if (plain_length > original_size - total) return std::unexpected(ContainerError(ContainerErrorKind::Invalid));
    std::size_t need = kNonceSize + cipher_length;
    if (need > body_capacity) {
      body.reset(new unsigned char[need]());
      body_capacity = need;
    }
    TERVOX_TRY(reader.read_exact(body.get(), need));
    auto aad = chunk_aad(file_id, index);
    unsigned char* cipher = body.get() + kNonceSize;
    TERVOX_TRY(gcm.open(body.get(), aad, cipher, cipher_length, cipher));
    TERVOX_TRY(write_all(out, cipher, plain_length));
    if (hash != nullptr) hash->update(cipher, plain_length);
    total += plain_length;
  }
}

}  // namespace

std::string ContainerError::text() const {
  switch (kind_) {
    case ContainerErrorKind::Io:
      return std::string(kFilesystemErrorPrefix) + std::get<IoError>(detail_).text();
    case ContainerErrorKind::Random:
      return "Ошибка генератора случайных данных";
    case ContainerErrorKind::Serialize:
      return fmt::format("Не удалось сериализовать заголовок контейнера: {}", std::get<std::string>(detail_));
    case ContainerErrorKind::Crypto:
      return "Контейнер не зашифрован";
    case ContainerErrorKind::HeaderTooLarge:
      return "Заголовок TERVOX File слишком большой";
    case ContainerErrorKind::ChunkTooLarge:
      return "Блок файла слишком большой";
    case ContainerErrorKind::NoParent:
      return "У staging-файла отсутствует родительская папка";
    case ContainerErrorKind::Invalid:
      break;
  }
  return std::string(kInvalidContainerText);
}

std::vector<unsigned char> file_key_aad(std::uint8_t version, std::span<const unsigned char> file_id,
                                        std::uint64_t original_size) {
  std::vector<unsigned char> aad;
  if (version == 2) {
    aad.assign(kKeyAadV2.begin(), kKeyAadV2.end());
    aad.insert(aad.end(), file_id.begin(), file_id.end());
    unsigned char tail[12];
    put_u64(tail, original_size);
    put_u32(tail + 8, kContainerChunkSize);
    aad.insert(aad.end(), tail, tail + sizeof tail);
  } else {
    aad.assign(kKeyAadV1.begin(), kKeyAadV1.end());
    aad.insert(aad.end(), file_id.begin(), file_id.end());
  }
  return aad;
}

fs::path staging_sibling(const fs::path& destination, std::string_view suffix) {
  std::string name = destination.filename().string();
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  name += '.';
  name += suffix;
  return destination.parent_path() / name;
}

std::expected<EncryptedFileInfo, ContainerError> encrypt_file(const fs::path& source, const fs::path& destination,
                                                              MasterKeyView master_key) {
  std::uint64_t original_size = TERVOX_TRY(file_size_of(source));

  WipedBytes<kFileKeySize> file_key;
  std::array<unsigned char, kFileIdSize> file_id{};
  std::array<unsigned char, kNonceSize> key_nonce{};
  platform::fill_random(std::span<unsigned char>(file_key.bytes));
  platform::fill_random(std::span<unsigned char>(file_id));
  platform::fill_random(std::span<unsigned char>(key_nonce));

  std::array<unsigned char, kFileKeySize + kTagSize> wrapped{};
  {
    auto wrap = TERVOX_TRY(Gcm::create(master_key, /*encrypt=*/true));
    auto aad = file_key_aad(1, file_id, original_size);
    TERVOX_TRY(wrap.seal(key_nonce.data(), aad, file_key.bytes.data(), kFileKeySize, wrapped.data()));
  }

  std::string header;
  try {
    header = serialize_header(file_id, key_nonce, wrapped, original_size);
  } catch (const std::exception& e) {
    return std::unexpected(ContainerError::serialize(e.what()));
  }
  if (header.size() > 0xffffffffULL) return std::unexpected(ContainerError(ContainerErrorKind::HeaderTooLarge));

  TERVOX_TRY(prepare_parent(destination));
  fs::path staging = staging_sibling(destination, "tervox.tmp");

  // The source may have been swapped for a link or a FIFO since its scan.
  auto opened = platform::open_regular_file(source);
  if (!opened) return std::unexpected(io_error(std::move(opened).error()));
  platform::File in = std::move(*opened);
  in.advise_sequential();
  platform::File out = TERVOX_TRY(create_staging(staging));

  Sha256 hash;
  std::optional<std::string> digest;
  auto written = [&]() -> Result {
    if (!hash.ok()) return std::unexpected(digest_failed());
    std::string prefix(kMagicV1);
    unsigned char length[4];
    put_u32(length, static_cast<std::uint32_t>(header.size()));
    prefix.append(reinterpret_cast<const char*>(length), sizeof length);
    prefix += header;
    auto* bytes = reinterpret_cast<const unsigned char*>(prefix.data());
    TERVOX_TRY(write_all(out, bytes, prefix.size()));
    hash.update(bytes, prefix.size());

    auto gcm = TERVOX_TRY(Gcm::create(file_key.bytes, /*encrypt=*/true));
    std::uint64_t total = TERVOX_TRY(encrypt_frames(in, out, gcm, file_id, original_size, hash));
    // The source changed size while it was read: the header would lie.
    if (total != original_size) return std::unexpected(ContainerError(ContainerErrorKind::Invalid));
    digest = hash.finish();
    if (!digest) return std::unexpected(digest_failed());
    return {};
  }();
  // Only read from: what its close answers changes nothing that was read.
  (void)in.close();
  TERVOX_TRY(commit_staging(std::move(written), out, staging, destination));
  std::uint64_t stored_size = TERVOX_TRY(file_size_of(destination));
  return EncryptedFileInfo{destination, std::move(*digest), original_size, stored_size};
}

std::expected<DecryptedFileInfo, ContainerError> decrypt_file(const fs::path& container, const fs::path& destination,
                                                              MasterKeyView master_key,
                                                              std::optional<std::string_view> expected_sha256) {
  auto opened = platform::open_file(container, platform::OpenOptions{});
  if (!opened) return std::unexpected(io_error(std::move(opened).error()));
  platform::File in = std::move(*opened);
  in.advise_sequential();
  // Only a hint for the buffer: without the length the buffer is full size.
  const std::uint64_t size_hint = in.length().value_or(kReadBufferSize);
  ContainerReader reader(in, container, size_hint);

  unsigned char prefix[12];
  TERVOX_TRY(reader.read_exact(prefix, sizeof prefix));
  std::string_view magic(reinterpret_cast<const char*>(prefix), 8);
  std::uint8_t version = magic == kMagicV1 ? 1 : magic == kMagicV2 ? 2 : 0;
  if (version == 0) return std::unexpected(ContainerError(ContainerErrorKind::Invalid));
  std::uint32_t header_length = get_u32(prefix + 8);
  if (header_length > kMaxHeaderLength) return std::unexpected(ContainerError(ContainerErrorKind::HeaderTooLarge));

  std::string header_text(header_length, '\0');
  TERVOX_TRY(reader.read_exact(reinterpret_cast<unsigned char*>(header_text.data()), header_length));
  ReadHeader header = TERVOX_TRY(parse_read_header(header_text));

  auto invalid = [] { return std::unexpected(ContainerError(ContainerErrorKind::Invalid)); };
  if (header.version != version || header.cipher != kCipherName || header.chunk_size != kContainerChunkSize) {
    return invalid();
  }
  auto file_id = base64_decode(header.file_id, Base64Form::Standard);
  if (!file_id) return invalid();
  auto key_nonce = base64_decode(header.key_nonce, Base64Form::Standard);
  if (!key_nonce) return invalid();
  auto wrapped = base64_decode(header.wrapped_file_key, Base64Form::Standard);
  if (!wrapped) return invalid();
  if (file_id->size() != kFileIdSize || key_nonce->size() != kNonceSize || wrapped->size() < kTagSize) {
    return invalid();
  }

  // The unwrapped key is at most as long as the wrapped one minus its tag.
  std::vector<unsigned char> unwrapped(wrapped->size() - kTagSize);
  struct WipeOnExit {
    std::vector<unsigned char>& v;
    ~WipeOnExit() { OPENSSL_cleanse(v.data(), v.size()); }
  } wipe_unwrapped{unwrapped};
  {
    auto unwrap = TERVOX_TRY(Gcm::create(master_key, /*encrypt=*/false));
    auto aad = file_key_aad(version, *file_id, header.original_size);
    TERVOX_TRY(unwrap.open(key_nonce->data(), aad, wrapped->data(), wrapped->size(), unwrapped.data()));
  }
  if (unwrapped.size() != kFileKeySize) return invalid();

  TERVOX_TRY(prepare_parent(destination));
  fs::path staging = staging_sibling(destination, "decrypt.tmp");

  platform::File out = TERVOX_TRY(create_staging(staging));
  std::optional<Sha256> hash;
  if (expected_sha256) hash.emplace();

  auto written = [&]() -> Result {
    if (hash && !hash->ok()) return std::unexpected(digest_failed());
    auto gcm = TERVOX_TRY(Gcm::create(unwrapped, /*encrypt=*/false));
    std::uint64_t total =
        TERVOX_TRY(decrypt_chunks(reader, out, gcm, *file_id, header.original_size, hash ? &*hash : nullptr));
    // A container cut exactly between frames falls short here.
    if (total != header.original_size) return invalid();
    // A digest that could not be finished matches nothing.
    if (hash && hash->finish() != *expected_sha256) return invalid();
    return {};
  }();
  // Only read from: what its close answers changes nothing that was read.
  (void)in.close();
  TERVOX_TRY(commit_staging(std::move(written), out, staging, destination));
  return DecryptedFileInfo{destination, header.original_size};
}

}  // namespace tervox::tervox_file
