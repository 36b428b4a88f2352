// Command-line front of the tervox_file operations for bench/compare:
//
//   tervox_file_tool sha256 FILE         prints sha256_file(FILE)
//   tervox_file_tool encrypt SRC DST     encrypt_file with the key below
//   tervox_file_tool decrypt SRC DST     decrypt_file with the key below
//
// The master key is 64 hexadecimal characters in the environment variable
// TERVOX_BENCH_KEY (the benchmark draws a fresh one per run).
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tervox/tervox_file/container.h"
#include "tervox/tervox_file/file_hash.h"

namespace {

bool parse_key(std::array<unsigned char, 32>& key) {
  const char* hex = std::getenv("TERVOX_BENCH_KEY");
  if (hex == nullptr || std::string_view(hex).size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
    key[i] = static_cast<unsigned char>(v);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tervox::tervox_file;
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "sha256" && argc == 3) {
    auto h = sha256_file(argv[2]);
    if (!h) return std::fprintf(stderr, "%s\n", h.error().text().c_str()), 1;
    std::printf("%s\n", h->c_str());
    return 0;
  }
  std::array<unsigned char, 32> key{};
  if ((command == "encrypt" || command == "decrypt") && argc == 4) {
    if (!parse_key(key)) return std::fprintf(stderr, "TERVOX_BENCH_KEY must be 64 hex characters\n"), 2;
    if (command == "encrypt") {
      auto r = encrypt_file(argv[2], argv[3], MasterKeyView(key));
      if (!r) return std::fprintf(stderr, "%s\n", r.error().text().c_str()), 1;
      std::printf("%s\n", r->sha256.c_str());
    } else {
      auto r = decrypt_file(argv[2], argv[3], MasterKeyView(key));
      if (!r) return std::fprintf(stderr, "%s\n", r.error().text().c_str()), 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: tervox_file_tool sha256 FILE | encrypt SRC DST | decrypt SRC DST\n");
  return 2;
}
