#pragma once
// What the fault suites share: the two folders of a first sync (an encrypted
// mirror job and a two-way job, 800 files in all unless set otherwise, a few
// of them large), one
// queue run of the application to its end, and the checks of what a first
// sync must leave on the service double and in the index, whatever the double
// did to it meanwhile.
//
// The file contents come from a seed, so a child process started on the same
// data folder knows nothing the parent did not hand it, and the parent can
// check every byte.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tervox/fake_service/fake_service.h"
#include "tervox/queue/commands.h"
#include "tervox/queue/queue_app.h"
#include "tervox/store/connection.h"
#include "tervox/tervox_file/container.h"

namespace tervox::queue::fault_suite {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kMirrorJob = "enc";
inline constexpr std::string_view kTwoWayJob = "tw";
// Files of both folders together: 800 in CI (the suites then take about two
// minutes each on two cores under the sanitizers); TERVOX_FAULT_SUITE_FILES
// sets another number, e.g. 2000 for the full-size run. Three fifths are the
// mirror job's.
inline int suite_files() {
  const char* set = std::getenv("TERVOX_FAULT_SUITE_FILES");
  const int n = set != nullptr ? std::atoi(set) : 0;
  return n >= 20 ? n : 800;
}
inline int mirror_files() { return suite_files() * 3 / 5; }
inline int two_way_files() { return suite_files() - mirror_files(); }
// Large files of each folder: above the one-way resumable threshold (1 MiB)
// and the two-way fast-upload limit (256 KiB), several chunks each at the
// double's chunk size below.
inline constexpr std::uint64_t kLargeBytes[] = {1536 * 1024, 2304 * 1024, 3 * 1024 * 1024 + 17};
inline constexpr std::uint64_t kChunkBytes = 512 * 1024;

// The files of one folder, by relative path.
using Contents = std::map<std::string, std::string>;

// `count` files below `folder`, in 25 subfolders, the last ones large, one
// empty; bytes drawn from `seed`.
inline Contents write_folder(const fs::path& folder, std::string_view prefix, int count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> small_size(1, 6000);
  std::uniform_int_distribution<int> byte(0, 255);
  Contents contents;
  const int large = static_cast<int>(std::size(kLargeBytes));
  for (int i = 0; i < count; ++i) {
    const std::string rel = "d" + std::to_string(i % 25) + "/" + std::string(prefix) + std::to_string(i) + ".bin";
    std::uint64_t size = static_cast<std::uint64_t>(small_size(random));
    if (i == 0) size = 0;
    if (i >= count - large) size = kLargeBytes[i - (count - large)];
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(byte(random));
    fs::create_directories((folder / rel).parent_path());
    std::ofstream(folder / rel, std::ios::binary) << bytes;
    contents.emplace(rel, std::move(bytes));
  }
  return contents;
}

// The bound of every wait of the suites: a hang detector, minutes above what
// a whole first sync takes on a loaded two-core machine under the sanitizers,
// never a guess of how long a step takes. Each wait is for its event (the
// queue's end, a child's end, a request in the double's log). The tests'
// ctest TIMEOUT (drive-core/queue/CMakeLists.txt) leaves room for two of
// them to run out, so that a hung run reports itself.
inline constexpr std::chrono::minutes kHangLimit{7};

// Starts a queue of both jobs and waits for its end (bounded: a queue that
// never ends fails instead of hanging the suite). The queue's record at the
// end, or why there is none. With TERVOX_FAULT_SUITE_TRACE set it prints the
// queue's status every 2 seconds on standard error.
inline std::expected<runtime::SyncRuntimeState, std::string> run_queue_to_end(const QueueApp& app,
                                                                              std::chrono::seconds limit = kHangLimit) {
  const std::vector<std::string> jobs{std::string(kMirrorJob), std::string(kTwoWayJob)};
  if (auto started = start_sync_sequence(app, kMirrorJob, jobs); !started) {
    return std::unexpected("start: " + started.error().text());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      auto locked = app.runtime->state.lock();
      if (!locked) return std::unexpected(std::string("the queue record is poisoned"));
      if (!(**locked).running) return **locked;
      last = (**locked).status + ": " + (**locked).message;
    }
    if (std::getenv("TERVOX_FAULT_SUITE_TRACE") != nullptr) std::fprintf(stderr, "# %s\n", last.c_str());
    std::this_thread::sleep_for(std::getenv("TERVOX_FAULT_SUITE_TRACE") != nullptr ? 2000ms : 20ms);
  }
  return std::unexpected("the queue did not end; last: " + last);
}

// The plain bytes of a stored encrypted object, or none when it does not open.
inline std::optional<std::string> open_container(const fs::path& blob, tervox_file::MasterKeyView key,
                                                 const fs::path& scratch) {
  const fs::path plain = scratch / "opened.bin";
  auto opened = tervox_file::decrypt_file(blob, plain, key);
  if (!opened) return std::nullopt;
  std::ifstream in(plain, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ignored;
  fs::remove(plain, ignored);
  return bytes;
}

// Every file of `contents` on the double exactly once below `root_name` in
// `area`, with its content (opened with `key` in area "encrypted"), and
// nothing else there.
inline void expect_on_service_once(const fake_service::FakeService& service, std::string_view root_name,
                                   std::string_view area, const Contents& contents,
                                   std::optional<tervox_file::MasterKeyView> key, const fs::path& scratch) {
  SCOPED_TRACE(std::string(root_name));
  std::map<std::string, int> seen;
  for (const auto& object : service.storage().objects()) {
    const std::string prefix = std::string(root_name) + "/";
    if (!object.path.starts_with(prefix)) continue;
    EXPECT_EQ(object.area, area) << object.path;
    const std::string rel = object.path.substr(prefix.size());
    ++seen[rel];
    const auto expected = contents.find(rel);
    if (expected == contents.end()) {
      ADD_FAILURE() << "on the service but not in the folder: " << object.path;
      continue;
    }
    if (key) {
      const auto plain = open_container(object.blob, *key, scratch);
      ASSERT_TRUE(plain) << "does not open: " << rel;
      EXPECT_TRUE(*plain == expected->second) << "content differs: " << rel;
    } else {
      std::ifstream in(object.blob, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(bytes == expected->second) << "content differs: " << rel;
    }
  }
  EXPECT_EQ(seen.size(), contents.size());
  for (const auto& [rel, bytes] : contents) EXPECT_EQ(seen[rel], 1) << rel;
}

// The index after the last run: whole, no operation running, waiting or
// failed, nothing of the two-way road half done, both jobs ready.
inline void expect_index_settled(const fs::path& database) {
  auto conn = store::open_store_connection(database);
  ASSERT_TRUE(conn) << conn.error().text();
  const auto count = [&](const char* sql) { return conn->query_scalar<std::int64_t>(sql).value_or(-1); };
  EXPECT_EQ(conn->query_scalar<std::string>("PRAGMA integrity_check").value_or("<failed>"), "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state<>'completed'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_jobs WHERE status<>'ready'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_journal"), 0);
  // A two-way upload that reached the resumable route keeps its session row
  // (one per operation), so a large file stays one row however often it was sent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_uploads"), static_cast<std::int64_t>(std::size(kLargeBytes)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_conflicts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_deletion_requests"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_baseline WHERE job_id='tw'"), two_way_files());
}

// The requests of a run over an unchanged folder: reads only, and the
// run's own bookkeeping (device registration, activity), never an upload,
// a deletion, a move or a new root.
inline std::vector<std::string> sending_requests(const fake_service::FakeService& service) {
  static const std::set<std::string> bookkeeping{"/api/v1/devices", "/api/v1/drive/activity"};
  std::vector<std::string> sent;
  for (const auto& r : service.requests()) {
    if (r.method == "GET" || bookkeeping.contains(r.path)) continue;
    if (r.path.starts_with("/api/v1/storage/roots/") && r.path.ends_with("/devices")) continue;
    sent.push_back(r.method + " " + r.path);
  }
  return sent;
}

}  // namespace tervox::queue::fault_suite
