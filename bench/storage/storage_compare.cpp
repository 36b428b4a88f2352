// Times storage transfers through `StorageClient` and the same transfers by
// the `curl` tool, one after the other against one service double on
// 127.0.0.1 over HTTPS, and prints the ratios:
//
//   RATIO upload_1g        1 GiB fast upload streamed from a file vs curl -T
//   RATIO download_1g      1 GiB download into a new file (flushed) vs curl -o (then flushed)
//   RATIO small_files_10k  10,000 files of 4 KiB in batches vs curl sending one request per file
//                          (one curl process, connection kept)
//
//   storage_compare WORK_DIR [--size-mib N] [--files N] [--runs N] [--ours-only]
//
// Each measurement is the best of `runs`, ours and curl's interleaved.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "compare_tools.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/sha256.h"
#include "tervox/platform/random.h"
#include "tervox/tervox_file/file_hash.h"
#include "tervox/transport/storage_transfers.h"

namespace {

using namespace tervox;
using bench::fail;
using bench::ms_since;
using bench::write_random_file;
using Clock = std::chrono::steady_clock;
using tervox_file::sha256_file;


// Opens at the end so that tellg gives the size, allocates the string once, then seeks back to
// read it whole; an empty file gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Runs the sync tool on this one file, so the cost of starting that process is part of curl's
// flushed download time.
bool flush_file(const std::filesystem::path& path) { return bench::run_quiet({"sync", path.string()}); }

// What both sides of every comparison share. main must set service and session before url,
// curl_base or client is called, since each reads at least one of them.
struct Bench {
  std::unique_ptr<fake_service::FakeService> service;
  fake_service::Session session;
  std::string root_id;
  std::filesystem::path work;
  int runs = 2;
  bool ours_only = false;  // for profiling our side

  std::string url(const std::string& path_and_query) const { return service->https_url() + path_and_query; }

  // With --fail an HTTP error status makes curl exit non-zero instead of passing for a completed
  // transfer.
  std::vector<std::string> curl_base() const {
    return {"curl",     "-sS",
            "--fail",   "--http1.1",
            "--cacert", service->ca_file().string(),
            "-H",       "Cookie: " + session.cookie_header(),
            "-H",       "Accept: application/json"};
  }

  // Uses the same session and CA file as curl_base, so both sides meet the same service on equal
  // terms. The dereference after fail relies on fail not returning.
  transport::StorageClient client() const {
    transport::ClientSettings settings;
    settings.extra_ca_file = service->ca_file().string();
    auto c = transport::new_storage_client(service->https_url(), session.session_text(), settings);
    if (!c) fail(c.error().text());
    return std::move(*c);
  }
};

// Laid out as pairs of "-H" and value, which small_files depends on when it picks out the odd
// entries. Original and stored size, and both hashes, are equal because the bytes are sent as they
// are. The empty "Expect:" stops curl from sending Expect: 100-continue and waiting for the answer
// before the body.
std::vector<std::string> fast_headers(std::uint64_t size, const std::string& hash) {
  return {"-H", "X-Tervox-Original-Size: " + std::to_string(size),
          "-H", "X-Tervox-Stored-Size: " + std::to_string(size),
          "-H", "X-Tervox-Operation-Id: " + new_random_id(),
          "-H", "X-Tervox-Content-Sha256: " + hash,
          "-H", "X-Tervox-Blob-Sha256: " + hash,
          "-H", "Content-Type: application/octet-stream",
          "-H", "Expect:"};
}

// The client's counterpart of fast_headers plus the query in curl's URL: same area, section, sizes
// and hashes, and likewise a new operation id on each call.
transport::StartUploadRequest request_for(const std::string& path, std::uint64_t size, const std::string& hash) {
  transport::StartUploadRequest r;
  r.path = path;
  r.original_size = r.stored_size = size;
  r.area = "plain";
  r.section = "current";
  r.operation_id = new_random_id();
  r.content_hash = r.blob_sha256 = hash;
  return r;
}

// Above 1 means ours took longer: 1200 ms against 1000 ms prints 1.20. A reference of zero is
// replaced by 1 to avoid dividing by it.
void print_ratio(const char* name, double ours, double reference) {
  std::printf("RATIO %s %.2f\n", name, ours / (reference > 0 ? reference : 1));
}

void large_transfers(Bench& b, std::uint64_t size) {
  const auto source = b.work / "large.bin";
  write_random_file(source, size);
  const std::string hash = *sha256_file(source);
  const transport::StorageClient client = b.client();

  // Starts far above any real time, so the first run always replaces it.
  double ours = 1e18, reference = 1e18;
  for (int i = 0; i < b.runs; ++i) {
    auto body = transport::UploadBody::file_region(source);
    if (!body) fail(body.error().text());
    // Each run uploads to a path of its own, so no run replaces an object an earlier one stored.
    const std::string ours_path = "bench/ours-" + std::to_string(i) + ".bin";
    auto start = Clock::now();
    auto receipt = transport::upload_fast(client, request_for(ours_path, size, hash), *body);
    ours = std::min(ours, ms_since(start));
    if (!receipt) fail("upload: " + receipt.error().text());

    auto args = b.curl_base();
    // The headers, with their random id, are built before the clock starts; the hash was computed
    // once above for both sides.
    for (auto& h : fast_headers(size, hash)) args.push_back(h);
    // -T alone would send a PUT, hence the explicit POST. The slash inside the path parameter is
    // written as %2F.
    args.insert(args.end(), {"-X", "POST", "-T", source.string(),
                             b.url("/api/v1/storage/resumable/fast?path=bench%2Fcurl-" + std::to_string(i) +
                                   ".bin&area=plain&section=current")});
    start = Clock::now();
    if (!bench::run_quiet(args)) fail("curl upload failed");
    reference = std::min(reference, ms_since(start));
  }
  // Looks the object up by its decoded name, so this also confirms that the query's path arrived
  // as meant.
  if (!b.service->storage().object(b.session.account_id, "plain", "bench/curl-0.bin")) fail("curl upload not stored");
  std::printf("# upload of %llu MiB: StorageClient %.0f ms, curl -T %.0f ms (best of %d)\n",
              static_cast<unsigned long long>(size >> 20), ours, reference, b.runs);
  print_ratio("upload_1g", ours, reference);

  double ours_down = 1e18, ref_down = 1e18, ref_unflushed = 1e18;
  for (int i = 0; i < b.runs; ++i) {
    const auto ours_file = b.work / ("down-ours-" + std::to_string(i));
    const auto curl_file = b.work / ("down-curl-" + std::to_string(i));
    auto start = Clock::now();
    // Both sides fetch the object our first upload run stored, so the uploads above have to come
    // first.
    auto written = transport::download_object_to_file(client, "bench/ours-0.bin", "plain", ours_file);
    ours_down = std::min(ours_down, ms_since(start));
    if (!written || *written != size) fail("download: " + (written ? std::string("short") : written.error().text()));

    auto args = b.curl_base();
    args.insert(args.end(),
                {"-o", curl_file.string(), b.url("/api/v1/storage/download?path=bench%2Fours-0.bin&area=plain")});
    start = Clock::now();
    if (!bench::run_quiet(args)) fail("curl download failed");
    // Both figures count from the same start: if curl takes 900 ms and sync 300 ms, this one gets
    // 900 and ref_down gets 1200. Each keeps its own minimum, so the two may come from different
    // runs.
    ref_unflushed = std::min(ref_unflushed, ms_since(start));
    if (!flush_file(curl_file)) fail("sync failed");
    ref_down = std::min(ref_down, ms_since(start));
    // Hashing stays outside the timings and is done for the first run only.
    if (i == 0 && (*sha256_file(ours_file) != hash || *sha256_file(curl_file) != hash)) fail("downloads differ");
    // Removed so that the work folder doesn't fill up with a pair of full-size copies per run.
    std::filesystem::remove(ours_file);
    std::filesystem::remove(curl_file);
  }
  std::printf(
      "# download of %llu MiB into a new file: StorageClient %.0f ms (flushed to disk), curl -o + sync %.0f ms "
      "(curl alone %.0f ms) (best of %d)\n",
      static_cast<unsigned long long>(size >> 20), ours_down, ref_down, ref_unflushed, b.runs);
  print_ratio("download_1g", ours_down, ref_down);
  std::filesystem::remove(source);
}

void small_files(Bench& b, int count) {
  constexpr std::size_t kSize = 4096;
  constexpr int kPerBatch = 256;
  const auto folder = b.work / "small";
  std::filesystem::create_directories(folder);
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(folder / ("f" + std::to_string(i) + ".bin"));
    write_random_file(files.back(), kSize);
  }
  const transport::StorageClient client = b.client();

  double ours = 1e18, reference = 1e18;
  for (int run_index = 0; run_index < b.runs; ++run_index) {
    const std::string prefix = "run" + std::to_string(run_index) + "/";
    auto start = Clock::now();
    // With 10,000 files this makes 40 batches: 39 full ones of 256 and a last one of 16.
    for (int first = 0; first < count; first += kPerBatch) {
      std::vector<transport::BatchUploadItem> items;
      std::vector<std::string> bodies;
      // items and bodies are filled in step, so entry k of one describes entry k of the other.
      for (int i = first; i < std::min(count, first + kPerBatch); ++i) {
        // The caller reads each small file once and hashes what it read.
        bodies.push_back(read_file(files[i]));
        const std::string hash = sha256_hex(bodies.back());
        transport::BatchUploadItem item;
        item.relative_path = prefix + "ours/" + files[i].filename().string();
        item.original_size = item.stored_size = bodies.back().size();
        item.sha256 = item.content_hash = hash;
        item.operation_id = new_random_id();
        items.push_back(std::move(item));
      }
      auto reply = transport::upload_batch(client, b.root_id, "plain", items, bodies);
      if (!reply || !reply->ok) fail("batch: " + (reply ? std::string("not ok") : reply.error().text()));
    }
    ours = std::min(ours, ms_since(start));

    // reference then keeps its starting 1e18, so the printed ratio comes out as 0.00.
    if (b.ours_only) continue;
    // The hashes go into curl's headers, so they are computed inside its time too.
    start = Clock::now();
    const auto config = b.work / "curl-small.conf";
    {
      // The inner scope closes the stream, so the whole config is on file before curl reads it.
      std::ofstream out(config);
      for (int i = 0; i < count; ++i) {
        // "next" resets curl's per-transfer options, which is why every section repeats the
        // certificate, cookie and headers.
        if (i > 0) out << "next\n";
        const std::string hash = *sha256_file(files[i]);
        out << "silent\nshow-error\nfail\nhttp1.1\ncacert = \"" << b.service->ca_file().string() << "\"\n"
            << "output = \"/dev/null\"\n"
            << "header = \"Cookie: " << b.session.cookie_header() << "\"\nheader = \"Accept: application/json\"\n";
        const auto h = fast_headers(kSize, hash);
        // Steps over the "-H" entries at even positions and writes only the header values.
        for (std::size_t k = 1; k < h.size(); k += 2) out << "header = \"" << h[k] << "\"\n";
        // data-binary makes the request a POST by itself and sends the file's bytes unchanged.
        out << "data-binary = \"@" << files[i].string() << "\"\n"
            << "url = \""
            << b.url("/api/v1/storage/resumable/fast?path=" + prefix + "curl%2F" + files[i].filename().string() +
                     "&area=plain&section=current")
            << "\"\n";
      }
    }
    if (!bench::run_quiet({"curl", "--config", config.string()})) fail("curl small uploads failed");
    reference = std::min(reference, ms_since(start));
  }
  // A lower bound: one object per file for our side, and one more per file when curl ran too.
  if (b.service->storage().objects().size() < static_cast<std::size_t>(b.ours_only ? count : 2 * count)) {
    fail("not every file was stored");
  }
  std::printf(
      "# %d files of 4 KiB: StorageClient in batches of %d %.0f ms, curl one request each (one process, "
      "connection kept) %.0f ms (best of %d)\n",
      count, kPerBatch, ours, reference, b.runs);
  print_ratio("small_files_10k", ours, reference);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: storage_compare WORK_DIR [--size-mib N] [--files N] [--runs N]");
  Bench b;
  b.work = argv[1];
  std::uint64_t size_mib = 1024;
  int files = 10000;
  for (int i = 2; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--ours-only") {
      b.ours_only = true;
      // The flag takes no value, so this undoes half of the loop's step of two: from i = 2 the
      // next flag read is at 3.
      --i;
      continue;
    }
    // A last flag without its value ends the parsing and leaves the default in place.
    if (i + 1 >= argc) break;
    const long value = std::atol(argv[i + 1]);
    if (flag == "--size-mib") size_mib = static_cast<std::uint64_t>(value);
    if (flag == "--files") files = static_cast<int>(value);
    if (flag == "--runs") b.runs = static_cast<int>(value);
  }
  std::filesystem::create_directories(b.work);
  fake_service::Options options;
  options.state_dir = b.work / "service";
  auto started = fake_service::FakeService::start(options);
  if (!started) fail(started.error().text());
  b.service = std::move(*started);
  const std::string account = b.service->add_account("bench@example.test", "bench");
  b.session = b.service->sign_in(account);
  b.root_id = b.service->add_root(account, "Bench", "mirror");
  // --size-mib 0 skips the large transfers; the shift turns MiB into bytes, 1024 into
  // 1,073,741,824.
  if (size_mib > 0) large_transfers(b, size_mib << 20);
  small_files(b, files);
  return 0;
}
