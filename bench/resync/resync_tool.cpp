// Times a one-way mirror job over TREE against the service double: its first
// sync, then RUNS runs over the unchanged folder, reporting the best rerun and
// the most resident memory any rerun added to the process as it stood when
// that rerun began, and the client's resident memory before the first sync
// and at its peak during it.
//
//   resync_tool TREE WORK RUNS
//   -> "files N first_ms F resync_ms R peak_above_start_kib P start_kib S first_peak_kib Q"
//
// The double runs in a parent process, so its memory is not counted.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "compare_tools.h"
#include "double_apart.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/sync_engine/job_runner.h"

namespace {

using namespace tervox;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

using bench::ms_since;

int client(const bench::DoubleApart& service, const std::filesystem::path& tree, const std::filesystem::path& work,
           int runs) {
  const auto data_dir = work / "data";
  std::filesystem::create_directories(data_dir);
  auto conn = store::open_store(data_dir / "drive.sqlite");
  if (!conn) return 3;
  if (!store::upsert_device(*conn, {"local-device", "bench-device", "linux", "bench", "bench"})) return 3;
  if (!store::upsert_job(*conn, {"job", "local-device", tree.string(), "Bench", "2026-01-01T00:00:00.000Z",
                                 store::EncryptionMode::Plain, store::SyncMode::Mirror})) {
    return 3;
  }
  sync_engine::JobRunContext ctx;
  ctx.app.store = std::make_shared<runtime::SharedStore>(std::optional<store::StoreConnection>(std::move(*conn)));
  ctx.app.runtime = std::make_shared<runtime::SyncRuntime>();
  ctx.data_dir = data_dir;
  ctx.device_public_id = "bench-device";
  ctx.service.base_url = service.url;
  ctx.service.client_settings.extra_ca_file = service.ca_file;

  const long start_kib = status_kib("VmRSS:");
  if (!reset_peak()) return 4;
  auto t0 = std::chrono::steady_clock::now();
  if (auto ran = sync_engine::run_sync_job(ctx, service.session, std::nullopt, "job"); !ran) {
    std::cerr << "first sync: " << ran.error() << "\n";
    return 1;
  }
  const double first_ms = ms_since(t0);
  const long first_peak_kib = status_kib("VmHWM:");
  std::uint64_t files = 0;
  {
    auto locked = ctx.app.store->lock();
    files =
        (**locked)->query_scalar<std::uint64_t>("SELECT COUNT(*) FROM file_nodes WHERE deleted_at IS NULL").value_or(0);
  }
  double best = 0;
  long peak_above = 0;
  for (int r = 0; r < runs; ++r) {
    const long start = status_kib("VmRSS:");
    if (!reset_peak()) return 4;
    t0 = std::chrono::steady_clock::now();
    if (auto ran = sync_engine::run_sync_job(ctx, service.session, std::nullopt, "job"); !ran) {
      std::cerr << "rerun: " << ran.error() << "\n";
      return 1;
    }
    const double ms = ms_since(t0);
    best = r == 0 ? ms : std::min(best, ms);
    peak_above = std::max(peak_above, status_kib("VmHWM:") - start);
  }
  std::printf("files %llu first_ms %.0f resync_ms %.0f peak_above_start_kib %ld start_kib %ld first_peak_kib %ld\n",
              static_cast<unsigned long long>(files), first_ms, best, peak_above, start_kib, first_peak_kib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: resync_tool TREE WORK RUNS\n");
    return 2;
  }
  const std::filesystem::path tree = argv[1], work = argv[2];
  const int runs = std::max(1, std::atoi(argv[3]));
  return bench::run_against_double_apart(work / "double", /*with_root=*/false, [&](const bench::DoubleApart& service) {
    return client(service, tree, work, runs);
  });
}
