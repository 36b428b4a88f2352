// Scan recording and upload claims on a real database file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "scan_fixture.h"
#include "tervox/store/scans.h"
#include "tervox/store/uploads.h"

namespace tervox::bench {
namespace {

constexpr std::size_t kFiles = 100000;

void commit_or_abort(store::StoreConnection& conn, const scanner::ScanResult& scan) {
  if (!store::commit_scan_results(conn, ScratchStore::kJobId, scan)) std::abort();
}

void BM_CommitScanNew(benchmark::State& state) {
  const auto scan = synthetic_scan(kFiles);
  // Each iteration needs an empty store, because a second commit into the same one would measure
  // the unchanged case. Building and deleting the store happen while the timer is paused.
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<ScratchStore>();
    state.ResumeTiming();
    commit_or_abort(store->conn(), scan);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}
// Fixes the count at 3 instead of letting the library choose it from the measured time, which
// leaves out the paused work.
BENCHMARK(BM_CommitScanNew)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CommitScanUnchanged(benchmark::State& state) {
  const auto scan = synthetic_scan(kFiles);
  ScratchStore store;
  // Fills the store before timing starts, so that every timed commit meets entries that are
  // already recorded.
  commit_or_abort(store.conn(), scan);
  for (auto _ : state) commit_or_abort(store.conn(), scan);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_CommitScanUnchanged)->Unit(benchmark::kMillisecond);

void BM_CommitScanTenPercentChanged(benchmark::State& state) {
  const auto scan = synthetic_scan(kFiles);
  const auto changed = changed_every(scan, 10);
  ScratchStore store;
  commit_or_abort(store.conn(), scan);
  // The store starts out holding `scan`, so the first timed commit must be `changed`. Alternating
  // from there makes each commit differ from the one before in 10,000 of the 100,000 entries;
  // repeating one list would change nothing after the first round.
  bool flip = false;
  for (auto _ : state) {
    commit_or_abort(store.conn(), flip ? scan : changed);
    flip = !flip;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_CommitScanTenPercentChanged)->Unit(benchmark::kMillisecond);

// Batches of up to 128 files and 8 MiB, as the upload workers claim them.
void BM_ClaimUploadBatch(benchmark::State& state) {
  const auto scan = synthetic_scan(20000);
  ScratchStore store;
  commit_or_abort(store.conn(), scan);
  // Batch sizes vary, so the files are summed here instead of being derived from the iteration
  // count. At about 250,000 bytes a file, 8 MiB holds some 33 files, which makes the byte limit
  // tighter than the 128.
  std::size_t claimed = 0;
  for (auto _ : state) {
    auto batch = store::claim_upload_batch(store.conn(), ScratchStore::kJobId, 128, 8388608);
    if (!batch) std::abort();
    // When nothing is left to claim, running operations go back to pending so that the next
    // iteration finds work. The reset is untimed, but the empty claim itself stays in the
    // measurement.
    if (batch->empty()) {
      state.PauseTiming();
      if (!store.conn().execute_batch("UPDATE operations SET state='pending' WHERE state='running'")) std::abort();
      state.ResumeTiming();
    }
    claimed += batch->size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(claimed));
}
BENCHMARK(BM_ClaimUploadBatch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tervox::bench

BENCHMARK_MAIN();
