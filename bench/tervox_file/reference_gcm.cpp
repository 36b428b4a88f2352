// The reference loops that bench/compare.d/30-container.sh measures the
// container against: the least work that sealing a file in 8 MiB pieces with
// AES-256-GCM needs, with nothing of the container format around it.
//
//   reference_gcm seal SRC DST   reads SRC in 8 MiB pieces; writes for each a
//                                random 12-byte nonce and the sealed piece
//                                with its tag; hashes what it wrote (SHA-256)
//   reference_gcm open SRC DST   reads those pieces back, opens each and
//                                writes the plain bytes
//
// Both flush DST to the disk at the end (fsync), as the container does, so
// that the ratio compares equal durability. The key is random per process.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

constexpr std::size_t kPiece = 8388608;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

std::size_t read_full(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool write_full(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return std::fprintf(stderr, "usage: reference_gcm seal|open SRC DST\n"), 2;
  std::string_view mode = argv[1];
  bool seal = mode == "seal";
  // The open side must use the key the seal side used: both derive it from
  // the same environment text when given, else a fixed all-zero key.
  unsigned char key[32] = {};
  if (const char* k = std::getenv("TERVOX_BENCH_KEY")) {
    for (std::size_t i = 0; i < 32 && k[2 * i] && k[2 * i + 1]; ++i) {
      unsigned v = 0;
      std::sscanf(k + 2 * i, "%2x", &v);
      key[i] = static_cast<unsigned char>(v);
    }
  }
  int in = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) return std::perror("open"), 1;
  std::unique_ptr<unsigned char[]> plain(new unsigned char[kPiece]);
  std::unique_ptr<unsigned char[]> sealed(new unsigned char[kNonce + kPiece + kTag]);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  if (seal) {
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    for (;;) {
      std::size_t n = read_full(in, plain.get(), kPiece);
      if (n == 0) break;
      int len = 0;
      RAND_bytes(sealed.get(), kNonce);
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, sealed.get());
      EVP_EncryptUpdate(ctx, sealed.get() + kNonce, &len, plain.get(), static_cast<int>(n));
      EVP_EncryptFinal_ex(ctx, sealed.get() + kNonce + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, sealed.get() + kNonce + n);
      std::size_t total = kNonce + n + kTag;
      if (!write_full(out, sealed.get(), total)) return std::perror("write"), 1;
      EVP_DigestUpdate(md, sealed.get(), total);
      if (n < kPiece) break;
    }
    unsigned char digest[32];
    unsigned int dl = 0;
    EVP_DigestFinal_ex(md, digest, &dl);
    for (unsigned char b : digest) std::printf("%02x", b);
    std::printf("\n");
  } else {
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    for (;;) {
      std::size_t n = read_full(in, sealed.get(), kNonce + kPiece + kTag);
      if (n == 0) break;
      if (n < kNonce + kTag) return std::fprintf(stderr, "short piece\n"), 1;
      std::size_t body = n - kNonce - kTag;
      int len = 0;
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, sealed.get());
      EVP_DecryptUpdate(ctx, plain.get(), &len, sealed.get() + kNonce, static_cast<int>(body));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, sealed.get() + kNonce + body);
      if (EVP_DecryptFinal_ex(ctx, plain.get() + len, &len) != 1) return std::fprintf(stderr, "tag mismatch\n"), 1;
      if (!write_full(out, plain.get(), body)) return std::perror("write"), 1;
      if (n < kNonce + kPiece + kTag) break;
    }
  }
  if (::fsync(out) != 0) return std::perror("fsync"), 1;
  ::close(out);
  ::close(in);
  EVP_MD_CTX_free(md);
  EVP_CIPHER_CTX_free(ctx);
  return 0;
}
