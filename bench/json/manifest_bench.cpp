// Reading a storage manifest of 100,000 items. The record reader goes
// straight from the bytes into the typed records; for comparison, the same
// bytes parsed into nlohmann-json's document tree (no records made at all).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tervox/transport/service_records.h"

namespace {

constexpr int kItems = 100000;

const std::string& manifest() {
  static const std::string body = [] {
    std::string s = R"({"area":"plain","items":[)";
    for (int i = 0; i < kItems; ++i) {
      if (i) s += ',';
      // Every fourth item has no hash and no revision yet, as uploads in flight.
      if (i % 4 == 3) {
        s += fmt::format(R"({{"path":"Фото/{:03}/IMG_{:06}.jpg","original_size":{},"content_hash":null,)"
                         R"("file_id":"{:032x}","revision":null}})",
                         i / 1000, i, 1000003ull * i, i * 7919ull);
      } else {
        s += fmt::format(R"({{"path":"Docs/{:03}/report-{:06}.pdf","original_size":{},)"
                         R"("content_hash":"{:064x}","file_id":"{:032x}","revision":{}}})",
                         i / 1000, i, 1000003ull * i, i * 104729ull, i * 7919ull, i % 17 + 1);
      }
    }
    s += "]}";
    return s;
  }();
  return body;
}

void BM_ReadManifestRecords(benchmark::State& state) {
  const std::string& body = manifest();
  for (auto _ : state) {
    auto m = tervox::json::read_record<tervox::transport::ManifestResponse>(body);
    if (!m || m->items.size() != kItems) state.SkipWithError("manifest did not read");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["items/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kItems, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadManifestRecords)->Unit(benchmark::kMillisecond);

void BM_ParseManifestTree(benchmark::State& state) {
  const std::string& body = manifest();
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseManifestTree)->Unit(benchmark::kMillisecond);

}  // namespace
