// Times a two-way job over TREE against the service double (in a parent
// process, as the mirror's first sync is timed): its first run, which
// uploads every file, then RUNS runs over the unchanged folder, reporting the
// best rerun.
//
//   twoway_tool TREE WORK RUNS
//   -> "files N first_ms F rerun_ms R"
//
// A rerun sends one request (the server state) and reads the content hashes
// from the fingerprint cache; it fails the tool when it changes anything.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "compare_tools.h"
#include "double_apart.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/two_way_run/two_way_run.h"

namespace {

using namespace tervox;

using bench::ms_since;

int client(const bench::DoubleApart& service, const std::filesystem::path& tree, const std::filesystem::path& work,
           int runs) {
  const auto data_dir = work / "data";
  std::filesystem::create_directories(data_dir);
  const auto database = data_dir / "drive.sqlite";
  const store::SyncJob job{"job",
                           "local-device",
                           tree.string(),
                           "Bench",
                           "2026-01-01T00:00:00.000Z",
                           store::EncryptionMode::Plain,
                           store::SyncMode::SyncVersions};
  {
    auto conn = store::open_store(database);
    if (!conn || !store::upsert_device(*conn, {"local-device", "bench-device", "linux", "bench", "bench"}) ||
        !store::upsert_job(*conn, job) ||
        !conn->execute("UPDATE sync_jobs SET remote_root_id=?1 WHERE id=?2", service.root_id, job.id)) {
      std::fprintf(stderr, "cannot prepare the store\n");
      return 3;
    }
  }
  transport::ClientSettings settings;
  settings.extra_ca_file = service.ca_file;
  const auto run = [&] {
    return two_way_run::two_way_run_quiet(database, job, service.url, service.session, std::nullopt,
                                          data_dir / "two-way", {}, settings);
  };
  auto t0 = std::chrono::steady_clock::now();
  auto first = run();
  if (!first) {
    std::fprintf(stderr, "first run: %s\n", first.error().text().c_str());
    return 1;
  }
  const double first_ms = ms_since(t0);
  // The first run's writes reach the disk before the reruns are timed, so
  // that no rerun pays for them.
  ::sync();
  const auto best_rerun = [&]() -> double {
    double best = 0;
    for (int r = 0; r < runs; ++r) {
      t0 = std::chrono::steady_clock::now();
      auto again = run();
      const double ms = ms_since(t0);
      if (!again) {
        std::fprintf(stderr, "rerun: %s\n", again.error().text().c_str());
        return -1.0;
      }
      if (again->uploaded + again->downloaded + again->moved + again->deleted + again->conflicts != 0) {
        std::fprintf(stderr, "rerun changed something\n");
        return -1.0;
      }
      best = r == 0 ? ms : std::min(best, ms);
    }
    return best;
  };
  const double best = best_rerun();
  if (best < 0) return 1;
  std::printf("files %llu first_ms %.0f rerun_ms %.0f\n", static_cast<unsigned long long>(first->uploaded), first_ms,
              best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: twoway_tool TREE WORK RUNS\n");
    return 2;
  }
  const std::filesystem::path tree = argv[1], work = argv[2];
  const int runs = std::max(1, std::atoi(argv[3]));
  return bench::run_against_double_apart(work / "double", /*with_root=*/true, [&](const bench::DoubleApart& service) {
    return client(service, tree, work, runs);
  });
}
