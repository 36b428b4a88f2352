// Times one resumable upload of a large file through the upload executor
// (claimed from the index store, staged, sent by four chunk workers,
// completed) and one upload of the same bytes by the `curl` tool, one after
// the other against one service double on 127.0.0.1 over HTTPS, and prints
// the ratio:
//
//   RATIO resumable_1g   run_upload of 1 GiB in 2 MiB chunks (four chunk workers) vs curl -T
//
//   executor_compare WORK_DIR [--size-mib N] [--runs N] [--ours-only]
//
// Each measurement is the best of `runs`, ours and curl's interleaved. Ours
// includes everything the executor does for one operation: the unchanged
// test, hashing the source for the staging record, starting the session, the
// chunks and the service's completion (which hashes the assembled file). The
// curl upload is handed the hash and sends the file in one request. Dirty
// pages are written back before each timed upload, ours and curl's alike.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "compare_tools.h"
#include "tervox/executor/upload_executor.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/ids.h"
#include "tervox/platform/random.h"
#include "tervox/scanner/scan_types.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/store/scans.h"
#include "tervox/tervox_file/file_hash.h"

namespace {

using namespace tervox;
using bench::fail;
using bench::ms_since;
using bench::write_random_file;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kChunkSize = 2 << 20;  // four chunk workers

template <class T, class E>
T must(std::expected<T, E> value, const char* what) {
  if (!value) fail(std::string(what) + ": " + value.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// A fresh index with one plain job over `folder` whose file `name` is queued
// for upload, as a scan would queue it.
store::StoreConnection queued_store(const fs::path& db, const fs::path& folder, const std::string& name,
                                    const std::string& job_id, const std::string& root_name) {
  store::StoreConnection conn = must(store::open_store(db), "open store");
  must(store::upsert_device(conn, {"local-device", "pub-1", "linux", "bench", "2026-01-01T00:00:00.000Z"}), "device");
  must(store::upsert_job(conn, {job_id, "local-device", folder.string(), root_name, "2026-01-01T00:00:00.000Z",
                                store::EncryptionMode::Plain, store::SyncMode::Mirror}),
       "job");
  struct stat st {};
  if (::stat((folder / name).c_str(), &st) != 0) fail("stat of the source failed");
  scanner::ScanResult batch;
  batch.root = folder;
  batch.entries.push_back({name, static_cast<std::uint64_t>(st.st_size),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  batch.total_bytes = static_cast<std::uint64_t>(st.st_size);
  must(store::record_observed_files(conn, job_id, batch), "record scan");
  return conn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: executor_compare WORK_DIR [--size-mib N] [--runs N] [--ours-only]");
  const fs::path work = argv[1];
  std::uint64_t size_mib = 1024;
  int runs = 3;
  bool ours_only = false;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--ours-only") {
      ours_only = true;
    } else if (i + 1 < argc && flag == "--size-mib") {
      size_mib = static_cast<std::uint64_t>(std::atol(argv[++i]));
    } else if (i + 1 < argc && flag == "--runs") {
      runs = std::atoi(argv[++i]);
    } else {
      fail("unknown argument " + flag);
    }
  }
  fs::create_directories(work / "job");
  fake_service::Options options;
  options.state_dir = work / "service";
  // The chunks would be logged (1 GiB a run), the streamed curl upload not.
  options.log_request_bodies = false;
  auto service = must(fake_service::FakeService::start(options), "start service double");
  const std::string account = service->add_account("bench@example.test", "bench");
  const fake_service::Session session = service->sign_in(account);
  service->storage().set_chunk_size(kChunkSize);
  transport::ClientSettings settings;
  settings.extra_ca_file = service->ca_file().string();
  const transport::StorageClient client =
      must(transport::new_storage_client(service->https_url(), session.session_text(), settings), "storage client");

  const std::uint64_t size = size_mib << 20;
  const fs::path source = work / "job" / "large.bin";
  write_random_file(source, size);
  // Timed alone as well: the executor hashes the source before it starts the
  // session, whose request carries the hash, while curl is handed it.
  ::sync();
  const auto hash_start = Clock::now();
  const std::string hash = must(tervox_file::sha256_file(source), "hash");
  const double hash_ms = ms_since(hash_start);

  double ours = 1e18, reference = 1e18;
  for (int i = 0; i < runs; ++i) {
    const std::string job_id = new_random_id();
    const std::string root_name = "Bench " + std::to_string(i);
    store::StoreConnection conn =
        queued_store(work / ("drive-" + std::to_string(i) + ".sqlite"), work / "job", "large.bin", job_id, root_name);
    const executor::ExecutorContext context{work / "staging", client, std::nullopt};
    // Each timed upload starts with no dirty pages of the one before, whose
    // write-back would otherwise throttle this one's writes.
    ::sync();
    auto start = Clock::now();
    auto done = executor::run_upload(conn, context, job_id);
    ours = std::min(ours, ms_since(start));
    if (!done || !*done) fail("executor upload: " + (done ? std::string("nothing claimed") : done.error().text()));
    const auto stored = service->storage().object(account, "plain", root_name + "/large.bin");
    if (!stored || stored->blob_sha256 != hash) fail("the executor's upload was not stored as sent");

    if (ours_only) continue;
    std::vector<std::string> args = {"curl",
                                     "-sS",
                                     "--fail",
                                     "--http1.1",
                                     "--cacert",
                                     service->ca_file().string(),
                                     "-H",
                                     "Cookie: " + session.cookie_header(),
                                     "-H",
                                     "Accept: application/json",
                                     "-H",
                                     "X-Tervox-Original-Size: " + std::to_string(size),
                                     "-H",
                                     "X-Tervox-Stored-Size: " + std::to_string(size),
                                     "-H",
                                     "X-Tervox-Operation-Id: " + new_random_id(),
                                     "-H",
                                     "X-Tervox-Content-Sha256: " + hash,
                                     "-H",
                                     "X-Tervox-Blob-Sha256: " + hash,
                                     "-H",
                                     "Content-Type: application/octet-stream",
                                     "-H",
                                     "Expect:",
                                     "-X",
                                     "POST",
                                     "-T",
                                     source.string(),
                                     service->https_url() + "/api/v1/storage/resumable/fast?path=bench%2Fcurl-" +
                                         std::to_string(i) + ".bin&area=plain&section=current"};
    ::sync();
    start = Clock::now();
    if (!bench::run_quiet(args)) fail("curl upload failed");
    reference = std::min(reference, ms_since(start));
    const auto by_curl = service->storage().object(account, "plain", "bench/curl-" + std::to_string(i) + ".bin");
    if (!by_curl || by_curl->blob_sha256 != hash) fail("the curl upload was not stored as sent");
  }
  std::printf(
      "# resumable upload of %llu MiB in %llu MiB chunks with %zu chunk workers: executor %.0f ms, one curl -T upload "
      "%.0f ms (best of %d)\n",
      static_cast<unsigned long long>(size_mib), static_cast<unsigned long long>(kChunkSize >> 20),
      executor::chunk_worker_count(kChunkSize), ours, reference, runs);
  std::printf(
      "# resumable upload: SHA-256 of the source alone %.0f ms (the executor hashes it before the session, curl is "
      "handed the hash)\n",
      hash_ms);
  if (!ours_only) std::printf("RATIO resumable_1g %.2f\n", ours / (reference > 0 ? reference : 1));
  return 0;
}
