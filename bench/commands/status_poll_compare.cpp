// The page's poll through the command boundary: one `sync_runtime_status` and
// one `sync_jobs` through the dispatcher, over an index of 20 jobs and 100,000
// files while a queue runs the first job, against a plain prepared-statement
// read of the rows those two answers are built from (the job rows with their
// cached sizes and last errors, and the running job's transfer totals, running
// bytes and latest running upload) on a connection of its own with the same
// settings.
//
// Prints one line:
//   status_poll <files> <polls> <ours_ms> <reference_ms> <status_ms> <jobs_ms>
// each time the best of several runs of `polls` polls, the runs of the four
// interleaved; the last two time the two commands alone. Optional arguments
// after the folder give fewer polls and runs, for a run under callgrind,
// whose counts need no repeats; one command's instructions a call, for
// example:
//   valgrind --tool=callgrind --toggle-collect='tervox::commands::internal::(anonymous namespace)::sync_jobs(*'
//     status_poll_compare DIR 200 1
// counts 2 * 200 + 1 calls (the first poll, then the two timed loops that
// run the command).

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compare_tools.h"
#include "tervox/app_state/app_state.h"
#include "tervox/commands/dispatcher.h"
#include "tervox/platform/memory_credential_store.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/test_app_handle.h"
#include "tervox/updater/update_runtime.h"

namespace tervox::bench {
namespace {

constexpr int kJobs = 20;
constexpr int kFilesPerJob = 5000;  // 100,000 in all
constexpr int kPolls = 2000;
constexpr int kRuns = 7;

struct Rounds {
  int polls = kPolls;
  int runs = kRuns;
};

void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

std::string job_id(int j) {
  char id[16];
  std::snprintf(id, sizeof id, "job-%02d", j);
  return id;
}

// The index as the application leaves it after the jobs' scans: every file a
// node, each job's folder size cached, some jobs with a last error, and the
// first job in the middle of its uploads.
void fill_index(store::StoreConnection& conn) {
  check(conn.execute_batch("BEGIN").has_value(), "begin");
  for (int j = 0; j < kJobs; ++j) {
    const std::string id = job_id(j);
    store::SyncJob job{id,
                       "local-device",
                       "/home/user/Папка " + std::to_string(j),
                       "Folder " + std::to_string(j),
                       "2026-01-01T00:00:00.000Z",
                       j % 3 ? store::EncryptionMode::Plain : store::EncryptionMode::Encrypted,
                       j % 4 ? store::SyncMode::Mirror : store::SyncMode::SyncVersions};
    check(store::upsert_job(conn, job).has_value(), "job");
    check(conn.execute("UPDATE sync_jobs SET status='ready', remote_root_id=?2, priority=?3, "
                       "updated_at=?4, last_sync_at=?4 WHERE id=?1",
                       id, "root-" + id, j % 2 ? "medium" : "high",
                       "2026-01-02T00:00:" + std::to_string(10 + j) + ".000Z")
              .has_value(),
          "job row");
    if (j % 5 == 4)
      check(store::set_job_error(conn, id, "Исходная папка недоступна: нет доступа").has_value(), "error");
    auto node = conn.prepare(
        "INSERT INTO file_nodes(id, job_id, relative_path, byte_size, mtime_ns, content_hash) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    check(node.has_value(), "prepare node");
    std::uint64_t bytes = 0;
    for (int f = 0; f < kFilesPerJob; ++f) {
      const std::string node_id = id + "-n" + std::to_string(f);
      const std::int64_t size = 1000 + f;
      bytes += static_cast<std::uint64_t>(size);
      check(node->bind(node_id, id, "dir-" + std::to_string(f / 100) + "/file-" + std::to_string(f) + ".bin", size,
                       std::int64_t{1700000000} * 1000000000 + f, std::string(64, 'a'))
                .has_value(),
            "bind node");
      check(node->run().has_value(), "node");
    }
    check(conn.execute("INSERT INTO folder_size_cache(job_id, path, bytes, file_count) VALUES(?1, '', ?2, ?3)", id,
                       static_cast<std::int64_t>(bytes), kFilesPerJob)
              .has_value(),
          "size");
  }
  // The first job: most files sent, some waiting, four being sent.
  auto op = conn.prepare(
      "INSERT INTO operations(id, job_id, file_node_id, kind, state, idempotency_key, progress_bytes, total_bytes, "
      "created_at, updated_at) VALUES(?1, ?2, ?3, 'upload', ?4, ?1, ?5, ?6, ?7, ?7)");
  check(op.has_value(), "prepare operation");
  const std::string first = job_id(0);
  for (int f = 0; f < kFilesPerJob; ++f) {
    const char* state = f < 4000 ? "completed" : f < 4996 ? "pending" : "running";
    const std::int64_t size = 1000 + f;
    check(op->bind("op-" + std::to_string(f), first, first + "-n" + std::to_string(f), state,
                   std::string_view(state) == "running" ? size / 2 : 0, size,
                   "2026-01-03T00:00:" + std::to_string(10 + f % 50) + ".000Z")
              .has_value(),
          "bind operation");
    check(op->run().has_value(), "operation");
  }
  check(conn.execute_batch("COMMIT").has_value(), "commit");
}

// The best time of each body over `runs` rounds. Each round runs every body
// once, one after the other, so that a change of the shared machine's load
// falls on ours and on the reference alike.
std::vector<double> best_interleaved_ms(int runs, const std::vector<std::function<void()>>& bodies) {
  std::vector<double> best(bodies.size(), 0);
  for (int r = 0; r < runs; ++r) {
    for (std::size_t b = 0; b < bodies.size(); ++b) {
      const auto start = std::chrono::steady_clock::now();
      bodies[b]();
      const double ms = ms_since(start);
      if (r == 0 || ms < best[b]) best[b] = ms;
    }
  }
  return best;
}

// The reference: the same rows read with prepared statements, every column
// taken out as the answers need it.
class PlainRead {
 public:
  explicit PlainRead(const std::filesystem::path& db) {
    check(sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "open reference");
    check(sqlite3_exec(db_, "PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) ==
              SQLITE_OK,
          "reference pragmas");
    jobs_ = prepare(
        "SELECT j.id, j.local_path, j.remote_root_id, j.remote_root_name, j.mode, j.encryption, j.status, "
        "j.priority, c.bytes, j.updated_at, j.last_sync_at, e.error FROM sync_jobs j "
        "LEFT JOIN folder_size_cache c ON c.job_id=j.id AND c.path='' "
        "LEFT JOIN sync_job_errors e ON e.job_id=j.id ORDER BY j.updated_at DESC");
    totals_ = prepare("SELECT completed, pending FROM transfer_totals WHERE job_id=?1");
    running_ = prepare(
        "SELECT COALESCE(SUM(MIN(o.progress_bytes, n.byte_size)), 0) FROM operations o "
        "JOIN file_nodes n ON n.id=o.file_node_id WHERE o.job_id=?1 AND o.kind='upload' AND o.state='running'");
    latest_ = prepare(
        "SELECT COALESCE(n.relative_path, ''), o.progress_bytes, o.total_bytes FROM operations o "
        "LEFT JOIN file_nodes n ON n.id=o.file_node_id WHERE o.job_id=?1 AND o.kind='upload' AND o.state='running' "
        "ORDER BY o.updated_at DESC LIMIT 1");
  }
  ~PlainRead() {
    for (sqlite3_stmt* s : {jobs_, totals_, running_, latest_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // One poll's reads; answers a checksum so nothing is left out.
  std::size_t poll(const std::string& current) {
    std::size_t seen = 0;
    sqlite3_reset(jobs_);
    while (sqlite3_step(jobs_) == SQLITE_ROW) {
      for (int c = 0; c < 12; ++c) {
        if (c == 8) {
          seen += static_cast<std::size_t>(sqlite3_column_int64(jobs_, c));
        } else if (const unsigned char* text = sqlite3_column_text(jobs_, c)) {
          seen += std::string(reinterpret_cast<const char*>(text)).size();
        }
      }
    }
    for (sqlite3_stmt* s : {totals_, running_, latest_}) {
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, current.data(), static_cast<int>(current.size()), SQLITE_STATIC);
      while (sqlite3_step(s) == SQLITE_ROW) seen += static_cast<std::size_t>(sqlite3_column_int64(s, 0));
    }
    return seen;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) == SQLITE_OK,
          std::string("prepare: ") + sqlite3_errmsg(db_));
    return s;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* jobs_ = nullptr;
  sqlite3_stmt* totals_ = nullptr;
  sqlite3_stmt* running_ = nullptr;
  sqlite3_stmt* latest_ = nullptr;
};

int run(const std::filesystem::path& work, Rounds rounds) {
  const auto data_dir = work / "data";
  std::filesystem::create_directories(data_dir);
  platform::MemoryCredentialStore credentials(secrets::credential_service_name());
  auto opened = app_state::open_app_state(data_dir, credentials);
  check(opened.has_value(), opened ? std::string() : opened.error().text());
  std::shared_ptr<app_state::AppState> app(std::move(*opened));
  {
    auto store = app_state::lock_store(*app);
    check(store.has_value(), "store");
    fill_index(**store);
  }
  auto runtime = std::make_shared<runtime::SyncRuntime>();
  {
    auto state = runtime->state.lock();
    check(state.has_value(), "queue state");
    (*state)->running = true;
    (*state)->status = "syncing";
    (*state)->message = "Синхронизация «Folder 0»";
    (*state)->current_job_id = job_id(0);
    (*state)->current_root_name = "Folder 0";
    (*state)->total_jobs = kJobs;
    (*state)->current_job_total_files = kFilesPerJob;
    (*state)->current_job_total_bytes = 30000000;
    (*state)->queued_job_ids = {job_id(1), job_id(2), job_id(3)};
  }
  tervox::testing::TestAppHandle handle;
  check(handle.registry().manage(app), "register state");
  check(handle.registry().manage(std::make_shared<updater::UpdateRuntime>()), "register update");
  check(handle.registry().manage(std::make_shared<secrets::SecretState>(
            std::make_shared<platform::MemoryCredentialStore>(secrets::credential_service_name()))),
        "register secrets");
  check(handle.registry().manage(runtime), "register runtime");

  std::size_t answered_bytes = 0;
  auto poll = [&](std::string_view command) {
    commands::Responder respond([&](commands::Answer a) {
      if (!a) fail(std::string(command) + ": " + a.error());
      answered_bytes += a->size();
    });
    check(commands::invoke_handler(handle, command, commands::Payload{}, respond), "dispatch");
  };
  poll("sync_runtime_status");
  poll("sync_jobs");

  PlainRead plain(app->database_path());
  std::size_t checksum = plain.poll(job_id(0));
  const std::vector<double> best = best_interleaved_ms(rounds.runs, {[&] {
                                                                       for (int i = 0; i < rounds.polls; ++i) {
                                                                         poll("sync_runtime_status");
                                                                         poll("sync_jobs");
                                                                       }
                                                                     },
                                                                     [&] {
                                                                       for (int i = 0; i < rounds.polls; ++i)
                                                                         checksum += plain.poll(job_id(0));
                                                                     },
                                                                     [&] {
                                                                       for (int i = 0; i < rounds.polls; ++i)
                                                                         poll("sync_runtime_status");
                                                                     },
                                                                     [&] {
                                                                       for (int i = 0; i < rounds.polls; ++i)
                                                                         poll("sync_jobs");
                                                                     }});
  const double ours = best[0];
  const double reference = best[1];
  const double ours_status = best[2];
  const double ours_jobs = best[3];
  check(answered_bytes > 0 && checksum > 0, "nothing read");
  std::printf("status_poll %d %d %.2f %.2f %.2f %.2f\n", kJobs * kFilesPerJob, rounds.polls, ours, reference,
              ours_status, ours_jobs);
  return 0;
}

}  // namespace
}  // namespace tervox::bench

int main(int argc, char** argv) {
  tervox::bench::Rounds rounds;
  if (argc >= 3) rounds.polls = std::atoi(argv[2]);
  if (argc >= 4) rounds.runs = std::atoi(argv[3]);
  if (argc < 2 || argc > 4 || rounds.polls < 1 || rounds.runs < 1) {
    std::fprintf(stderr, "usage: status_poll_compare WORK_DIR [POLLS [RUNS]]\n");
    return 2;
  }
  return tervox::bench::run(argv[1], rounds);
}
