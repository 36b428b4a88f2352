// Throughput of sha256_file and of the container writer and reader on a
// 64 MiB file kept in the page cache. Writes include the flush to disk that
// every container write ends with.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tervox/tervox_file/container.h"
#include "tervox/tervox_file/file_hash.h"

namespace {

namespace fs = std::filesystem;
using namespace tervox::tervox_file;

constexpr std::size_t kFileSize = 64 << 20;

// Members are initialized in the order declared, so `dir` must stay ahead of the two paths built
// from it. The process id keeps runs at the same time in separate folders.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("tervox-file-bench-" + std::to_string(::getpid()));
  fs::path plain = dir / "plain.bin";
  fs::path container = dir / "plain.tervox";
  std::array<unsigned char, 32> key{};

  Scratch() {
    fs::create_directories(dir);
    std::vector<char> bytes(kFileSize);
    // A fixed pattern gives the same input in every run. The cast keeps bits 13 to 20 of the
    // product: i = 0 gives 0, i = 1 gives 0xBB.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(plain, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    key.fill(0x24);
    // Made here so that BM_decrypt_file has its input even when it is the only benchmark selected.
    if (!encrypt_file(plain, container, MasterKeyView(key))) std::abort();
  }
  ~Scratch() { fs::remove_all(dir); }
};

Scratch& scratch() {
  // Built on first use, shared by the three benchmarks and destroyed at program exit, which
  // removes the folder.
  static Scratch s;
  return s;
}

void BM_sha256_file(benchmark::State& state) {
  auto& s = scratch();
  for (auto _ : state) benchmark::DoNotOptimize(sha256_file(s.plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
// Rates use wall-clock time, because CPU time would leave out waiting for the disk.
BENCHMARK(BM_sha256_file)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_encrypt_file(benchmark::State& state) {
  auto& s = scratch();
  // Writes to a separate name, leaving the container that BM_decrypt_file reads untouched.
  for (auto _ : state) benchmark::DoNotOptimize(encrypt_file(s.plain, s.dir / "out.tervox", MasterKeyView(s.key)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_encrypt_file)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_decrypt_file(benchmark::State& state) {
  auto& s = scratch();
  for (auto _ : state) benchmark::DoNotOptimize(decrypt_file(s.container, s.dir / "out.bin", MasterKeyView(s.key)));
  // Counts plain bytes, as the encryption benchmark does, so the two rates can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_decrypt_file)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
