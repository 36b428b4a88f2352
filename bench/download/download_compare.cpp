// The verified download and the full backup against the `curl` tool, both
// against one service double on 127.0.0.1 over HTTPS, in one run:
//
//   RATIO download_verified_1g         1 GiB through download_blob_to_file (part, checkpoint, flush,
//                                      digest, receipt) vs curl -o of the same URL, then sync of the file
//   RATIO backup_1g                    a backup of an account holding one 1 GiB file vs curl -o of its
//                                      backup-container URL, then sync
//   RATIO backup_resume_complete_10k   resuming a complete backup of 10,000 files of 4 KiB vs sha256sum
//                                      over the same files
//
// Ours runs as a child process of this program (so that its peak resident
// memory, VmHWM, is its own: the double lives in the parent), printed for a
// download of a quarter of the size and of the full size. Each measurement is the best of `runs`, interleaved.
//
//   download_compare WORK_DIR [--runs N] [--mib M]          (--mib 0: only the resume of the small files)
//   download_compare --child-download URL SESSION DEST     (internal)
//   download_compare --child-backup URL SESSION FOLDER     (internal)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compare_tools.h"
#include "tervox/backup/runner.h"
#include "tervox/backup/service.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/http/http.h"
#include "tervox/tervox_file/file_hash.h"
#include "tervox/verified_download/verified_download.h"

extern char** environ;

namespace {

using namespace tervox;
using bench::fail;
using bench::ms_since;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The peak resident memory of this process image (VmHWM), which an exec
// starts afresh, unlike the rusage figure that keeps the spawning parent's.
long own_peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int child_download(const std::string& url, const std::string& session, const fs::path& dest) {
  http::HttpClientOptions options;
  options.user_agent = "download-compare/1.0";
  auto client = http::HttpClient::build(options);
  if (!client) return 3;
  auto request = client->request("GET", url).header("Cookie", session);
  auto got = verified_download::download_blob_to_file(request, dest, std::nullopt, std::nullopt,
                                                      verified_download::StopSource::retry_observer());
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().text().c_str());
    return 1;
  }
  std::printf("%ld\n", own_peak_kib());
  return 0;
}

int child_backup(const std::string& base, const std::string& session, const fs::path& folder) {
  const backup::BackupBaseOverride override_base(base);
  auto runtime = std::make_shared<app_state::FullBackupRuntime>();
  auto result = backup::run_full_backup(runtime, session, folder, {false, true, false});
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}

struct ChildRun {
  double ms = 0;
  long max_rss_kib = 0;  // what the child reports of itself on its standard output, if anything
};

ChildRun run_child(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = (fs::temp_directory_path() / ("download-compare-" + std::to_string(::getpid()))).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) fail("cannot start the child");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the child failed: " + args[1]);
  }
  const double ms = ms_since(start);
  const std::string reported = read_file(out);
  fs::remove(out);
  return ChildRun{ms, reported.empty() ? 0 : std::strtol(reported.c_str(), nullptr, 10)};
}

double time_tool(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  if (!bench::run_quiet(args)) fail("reference failed: " + args[0]);
  return ms_since(start);
}

void print_ratio(const char* name, double ours, double ref) { std::printf("RATIO %s %.2f\n", name, ours / ref); }

struct Account {
  std::string id;
  fake_service::Session session;
  std::string root;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child-download") return child_download(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::string(argv[1]) == "--child-backup") return child_backup(argv[2], argv[3], argv[4]);
  if (argc < 2) fail("usage: download_compare WORK_DIR [--runs N] [--mib M]");
  const fs::path work = argv[1];
  int runs = 3;
  std::uint64_t mib = 1024;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const std::string self = fs::canonical("/proc/self/exe").string();

  fake_service::Options options;
  options.state_dir = work / "double";
  auto started = fake_service::FakeService::start(options);
  if (!started) fail(started.error().text());
  auto& service = **started;
  ::setenv("TERVOX_CA_FILE", service.ca_file().c_str(), 1);
  auto account = [&](const std::string& email) {
    Account a;
    a.id = service.add_account(email, "pw");
    a.session = service.sign_in(a.id);
    a.root = service.add_root(a.id, "Bench", "backup");
    return a;
  };
  auto add_file = [&](const Account& a, const std::string& path, const fs::path& source) {
    fake_service::FileSpec spec;
    spec.root_id = a.root;
    spec.path = path;
    spec.content = read_file(source);
    spec.size = spec.content->size();
    return service.add_file(spec);
  };
  const std::vector<std::string> curl_base{"curl", "-sS", "--fail", "--cacert", service.ca_file().string()};

  double ours = 1e300, ref = 1e300;
  // --mib 0 leaves the two large transfers out.
  if (mib > 0) {
    // --- the verified download, and its peak memory at two sizes --------------
    const Account big = account("big@example.test");
    const fs::path big_source = work / "big.bin";
    bench::write_random_file(big_source, mib << 20);
    const std::string big_id = add_file(big, "big.bin", big_source);
    const std::string big_hash = *tervox_file::sha256_file(big_source);
    fs::remove(big_source);
    const std::string big_url = service.https_url() + "/api/v1/drive/sync-files/" + big_id + "/download";
    long rss_big = 0;
    for (int i = 0; i < runs; ++i) {
      const fs::path mine = work / "ours.bin", theirs = work / "curl.bin";
      bench::run_quiet({"sync"});
      const ChildRun r = run_child({self, "--child-download", big_url, big.session.cookie_header(), mine.string()});
      ours = std::min(ours, r.ms);
      rss_big = std::max(rss_big, r.max_rss_kib);
      bench::run_quiet({"sync"});
      auto args = curl_base;
      args.insert(args.end(), {"-H", "Cookie: " + big.session.cookie_header(), "-o", theirs.string(), big_url});
      const auto start = Clock::now();
      if (!bench::run_quiet(args) || !bench::run_quiet({"sync", theirs.string()})) fail("curl download failed");
      ref = std::min(ref, ms_since(start));
      if (i == 0 && (*tervox_file::sha256_file(mine) != big_hash || *tervox_file::sha256_file(theirs) != big_hash)) {
        fail("downloads differ");
      }
      for (const fs::path& p : {mine, theirs, fs::path(mine.string() + ".tervox-receipt.json")}) fs::remove(p);
    }
    const Account quarter = account("quarter@example.test");
    const fs::path quarter_source = work / "quarter.bin";
    bench::write_random_file(quarter_source, (mib / 4) << 20);
    const std::string quarter_id = add_file(quarter, "quarter.bin", quarter_source);
    fs::remove(quarter_source);
    const ChildRun quarter_run = run_child(
        {self, "--child-download", service.https_url() + "/api/v1/drive/sync-files/" + quarter_id + "/download",
         quarter.session.cookie_header(), (work / "quarter-ours.bin").string()});
    fs::remove(work / "quarter-ours.bin");
    std::printf(
        "# verified download of %llu MiB: ours %.0f ms (flushed, digest, receipt), curl -o + sync %.0f ms "
        "(best of %d)\n",
        static_cast<unsigned long long>(mib), ours, ref, runs);
    std::printf("# peak memory of the download process: %ld KiB for %llu MiB, %ld KiB for %llu MiB\n",
                quarter_run.max_rss_kib, static_cast<unsigned long long>(mib / 4), rss_big,
                static_cast<unsigned long long>(mib));
    print_ratio("download_verified_1g", ours, ref);

    // --- a backup of one large file --------------------------------------------
    ours = ref = 1e300;
    const std::string container_url =
        service.https_url() +
        "/api/v1/drive/backup-container?area=plain&path=Bench%2Fbig.bin&revision=1&decrypted=true";
    for (int i = 0; i < runs; ++i) {
      const fs::path folder = work / ("backup-" + std::to_string(i)), theirs = work / "curl.bin";
      fs::create_directories(folder);
      bench::run_quiet({"sync"});
      ours = std::min(
          ours,
          run_child({self, "--child-backup", service.https_url(), big.session.session_text(), folder.string()}).ms);
      bench::run_quiet({"sync"});
      auto args = curl_base;
      args.insert(args.end(), {"-H", "Cookie: " + big.session.cookie_header(), "-o", theirs.string(), container_url});
      const auto start = Clock::now();
      if (!bench::run_quiet(args) || !bench::run_quiet({"sync", theirs.string()})) fail("curl backup copy failed");
      ref = std::min(ref, ms_since(start));
      if (i == 0 && *tervox_file::sha256_file(folder / "Данные/Без шифрования/Bench/big.bin") != big_hash) {
        fail("backup differs");
      }
      fs::remove_all(folder);
      fs::remove(theirs);
    }
    std::printf("# backup of one %llu MiB file: ours %.0f ms, curl -o + sync %.0f ms (best of %d)\n",
                static_cast<unsigned long long>(mib), ours, ref, runs);
    print_ratio("backup_1g", ours, ref);
  }

  // --- resuming a complete backup of 10,000 small files ----------------------
  const Account small = account("small@example.test");
  const fs::path piece = work / "piece.bin";
  for (int i = 0; i < 10000; ++i) {
    bench::write_random_file(piece, 4096);
    add_file(small, "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin", piece);
  }
  const fs::path folder = work / "small-backup";
  fs::create_directories(folder);
  run_child({self, "--child-backup", service.https_url(), small.session.session_text(), folder.string()});
  const fs::path list = work / "files.txt";
  {
    std::ofstream out(list);
    for (const auto& e : fs::recursive_directory_iterator(folder / "Данные")) {
      if (e.is_regular_file() && e.path().extension() == ".bin") out << e.path().string() << '\n';
    }
  }
  ours = ref = 1e300;
  for (int i = 0; i < runs; ++i) {
    service.clear_requests();
    ours = std::min(
        ours,
        run_child({self, "--child-backup", service.https_url(), small.session.session_text(), folder.string()}).ms);
    if (service.requests().size() != 1) fail("a resume of a complete backup sent more than the account request");
    ref = std::min(ref, time_tool({"sh", "-c", "xargs -d '\\n' sha256sum < '" + list.string() + "'"}));
  }
  std::printf(
      "# resume of a complete backup of 10000 files of 4 KiB: ours %.0f ms (one account request, every "
      "file hashed), sha256sum %.0f ms (best of %d)\n",
      ours, ref, runs);
  print_ratio("backup_resume_complete_10k", ours, ref);
  return 0;
}
