/*
 * Builds the inputs that the store benchmarks share: a repeatable list of made-up file entries, a
 * copy of it with some entries altered, and a new store in its own folder. The listed files never
 * exist on disk. ScratchStore makes the folder, opens the database in it and adds one device and
 * one job, then deletes the folder when destroyed.
 */
#include "scan_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tervox/foundation/ids.h"
#include "tervox/store/jobs.h"

namespace tervox::bench {
namespace {

std::filesystem::path make_dir() {
  const char* base = std::getenv("WORK_DIR");
  auto dir = std::filesystem::path(base != nullptr ? base : std::filesystem::temp_directory_path().c_str()) /
             ("tervox-store-bench-" + std::to_string(::getpid()) + "-" + new_random_id());
  std::filesystem::create_directories(dir);
  return dir;
}

store::StoreConnection open_with_job(const std::filesystem::path& dir) {
  auto conn = store::open_store(dir / "drive.sqlite");
  if (!conn) {
    std::fprintf(stderr, "open_store: %s\n", conn.error().text().c_str());
    std::abort();
  }
  if (!store::upsert_device(*conn, {"local-device", "bench", "linux", "bench", "t"}) ||
      !store::upsert_job(*conn, {ScratchStore::kJobId, "local-device", "/bench", "Bench", "t",
                                 store::EncryptionMode::Plain, store::SyncMode::Mirror})) {
    std::abort();
  }
  return std::move(*conn);
}

}  // namespace

scanner::ScanResult synthetic_scan(std::size_t count) {
  scanner::ScanResult scan;
  scan.entries.reserve(count);
  char path[96];
  for (std::size_t i = 0; i < count; ++i) {
    // Each project holds 1000 files in 20 sections of 50, so i = 1234 gives
    // project_001/section_04/file_0001234.dat.
    std::snprintf(path, sizeof path, "Documents/project_%03zu/section_%02zu/file_%07zu.dat", i / 1000, (i / 50) % 20,
                  i);
    auto size = static_cast<std::uint64_t>(1000 + (i * 7919) % 500000);
    scan.entries.push_back({path, size, static_cast<std::int64_t>(1'700'000'000'000'000'000 + i * 1000)});
    scan.total_bytes += size;
  }
  // Changes the order only beyond 1,000,000 entries, where project_1000 sorts before project_101.
  std::sort(scan.entries.begin(), scan.entries.end(),
            [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  return scan;
}

scanner::ScanResult changed_every(const scanner::ScanResult& scan, std::size_t stride) {
  scanner::ScanResult changed = scan;
  // `stride` must be at least 1, since 0 would never advance. Entry 0 is changed in any non-empty
  // scan.
  for (std::size_t i = 0; i < changed.entries.size(); i += stride) {
    changed.entries[i].byte_size += 1;
    *changed.entries[i].mtime_ns += 1'000'000'000;
  }
  return changed;
}

// dir_ is declared before conn_, so the folder exists when the database is opened in it.
ScratchStore::ScratchStore() : dir_(make_dir()), conn_(open_with_job(dir_)) {}

ScratchStore::~ScratchStore() {
  // Closes the database before its folder is deleted. The error code below keeps a failed deletion
  // from throwing out of the destructor.
  conn_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace tervox::bench
