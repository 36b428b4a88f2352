// A mirror job's run over a folder that changed since its last run records
// what a first sync of the changed folder records: the same live files with
// the same sizes and times, the same folder sizes, the files gone marked
// deleted, and the server holding every current file's content.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "runner_fixture.h"
#include "tervox/sync_engine/job_runner.h"
#include "tervox/two_way/state_store.h"

namespace tervox::sync_engine {
namespace {

using testing::RunnerTest;

// One change made to the folder between the two runs.
struct Change {
  enum Kind {
    Write,   // `path` gets `text` (made, or written over)
    Touch,   // `path` keeps its content; its time moves
    Remove,  // `path` (a file or a whole folder) goes
    Rename,  // `path` (a file or a folder) becomes `text`
  };
  Kind kind;
  std::string path;
  std::string text;
};

struct RerunCase {
  std::string name;
  std::map<std::string, std::string> before;  // path -> content
  std::vector<Change> changes;
};

// Names whose byte order differs from a dictionary order, and folders whose
// names are prefixes of files' names.
const std::map<std::string, std::string> kMixedNames = {
    {"a+", "1"},          {"a b", "2"},   {"a-b/x", "3"},      {"a.b", "4"},     {"a/b", "5"},
    {"a/b.c/d/e.txt", "6"}, {"B.txt", "7"}, {"Z/z", "8"},        {"ä.txt", "9"},   {"é/ü/ß.txt", "10"},
    {"ab", "11"},         {"a0/a", "12"}, {"a_/a", "13"},      {"~/x", "14"},
};

const std::vector<RerunCase> kCases = {
    {"NothingChanged", kMixedNames, {}},
    {"FilesAdded",
     kMixedNames,
     {{Change::Write, "a/a", "new"},
      {Change::Write, "a/zz/deep/er/file", "deep"},
      {Change::Write, "0", "first"},
      {Change::Write, "é/ü/α.txt", "greek"},
      {Change::Write, "new folder/one", "one"},
      {Change::Write, "empty", ""}}},
    {"FilesModified",
     kMixedNames,
     {{Change::Write, "a b", "longer content"},
      {Change::Write, "a/b.c/d/e.txt", "X"},  // same size, new content and time
      {Change::Touch, "B.txt", ""},
      {Change::Write, "ä.txt", ""}}},
    {"FilesAndFoldersDeleted",
     kMixedNames,
     {{Change::Remove, "a.b", ""}, {Change::Remove, "a", ""}, {Change::Remove, "é", ""}, {Change::Remove, "~/x", ""}}},
    {"FilesAndFoldersRenamed",
     kMixedNames,
     {{Change::Rename, "a.b", "a.c"},
      {Change::Rename, "a-b", "a-c"},
      {Change::Rename, "Z", "0Z"},
      {Change::Rename, "ab", "a/ab"}}},
    {"EverythingAtOnce",
     kMixedNames,
     {{Change::Remove, "a/b.c", ""},
      {Change::Write, "a/b.c", "a file where a folder was"},
      {Change::Remove, "a", ""},
      {Change::Write, "a/new", "n"},
      {Change::Rename, "é/ü", "é/v"},
      {Change::Write, "é/v/ß.txt", "changed"},
      {Change::Touch, "Z/z", ""},
      {Change::Write, "bad\xff name", "not UTF-8, left out"},
      {Change::Write, "fine/bad\xfe/inner", "inside a folder that is not UTF-8"}}},
    {"AllGone",
     kMixedNames,
     {{Change::Remove, "a", ""},
      {Change::Remove, "a+", ""},
      {Change::Remove, "a b", ""},
      {Change::Remove, "a-b", ""},
      {Change::Remove, "a.b", ""},
      {Change::Remove, "B.txt", ""},
      {Change::Remove, "Z", ""},
      {Change::Remove, "ä.txt", ""},
      {Change::Remove, "é", ""},
      {Change::Remove, "ab", ""},
      {Change::Remove, "a0", ""},
      {Change::Remove, "a_", ""},
      {Change::Remove, "~", ""}}},
};

void PrintTo(const RerunCase& c, std::ostream* os) { *os << c.name; }

using LiveNode = std::tuple<std::string, std::int64_t, std::optional<std::int64_t>>;
using FolderRow = std::tuple<std::string, std::int64_t, std::int64_t>;

struct Records {
  std::vector<LiveNode> live;
  std::vector<FolderRow> folders;

  bool operator==(const Records&) const = default;
};

class RerunTest : public RunnerTest, public ::testing::WithParamInterface<RerunCase> {
 protected:
  void write(const std::string& relative, const std::string& content) {
    const auto p = folder_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

  void apply(const Change& c) {
    const auto p = folder_ / c.path;
    switch (c.kind) {
      case Change::Write:
        write(c.path, c.text);
        // A second later than anything before, so that a same-size write
        // is told apart by its time on any file system.
        std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(1));
        return;
      case Change::Touch:
        std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(3));
        return;
      case Change::Remove:
        std::filesystem::remove_all(p);
        return;
      case Change::Rename:
        std::filesystem::create_directories((folder_ / c.text).parent_path());
        std::filesystem::rename(p, folder_ / c.text);
        return;
    }
  }

  static Records records_of(store::StoreConnection& c, const std::string& job_id) {
    Records r;
    auto live = c.query_each(
        "SELECT relative_path, byte_size, mtime_ns FROM file_nodes WHERE job_id=?1 AND deleted_at IS NULL "
        "ORDER BY relative_path",
        [&](const store::Statement& row) -> std::expected<void, store::StoreError> {
          r.live.emplace_back(*row.column<std::string>(0), *row.column<std::int64_t>(1),
                              *row.column<std::optional<std::int64_t>>(2));
          return {};
        },
        job_id);
    EXPECT_TRUE(live) << live.error().text();
    auto folders = c.query_each(
        "SELECT path, bytes, file_count FROM folder_size_cache WHERE job_id=?1 ORDER BY path",
        [&](const store::Statement& row) -> std::expected<void, store::StoreError> {
          r.folders.emplace_back(*row.column<std::string>(0), *row.column<std::int64_t>(1),
                                 *row.column<std::int64_t>(2));
          return {};
        },
        job_id);
    EXPECT_TRUE(folders) << folders.error().text();
    return r;
  }

  std::set<std::string> deleted_paths() {
    std::set<std::string> paths;
    db([&](store::StoreConnection& c) {
      auto listed = c.query_column<std::string>(
          "SELECT relative_path FROM file_nodes WHERE job_id='job' AND deleted_at IS NOT NULL");
      EXPECT_TRUE(listed);
      if (listed) paths.insert(listed->begin(), listed->end());
      return 0;
    });
    return paths;
  }

  std::set<std::string> deletion_requests() {
    auto conn = two_way::open_private_connection(data_dir_ / "drive.sqlite");
    EXPECT_TRUE(conn);
    std::set<std::string> paths;
    if (!conn) return paths;
    auto items = two_way::list_pending_items(*conn, "job");
    EXPECT_TRUE(items);
    if (!items) return paths;
    for (const auto& item : *items) {
      if (item.deletion_fingerprint) paths.insert(item.path);
    }
    return paths;
  }

  // A first sync of the folder as it is now, by a job of its own (its own
  // index and server folder).
  Records first_sync_records() {
    const auto fresh_dir = scratch_ / "fresh-data";
    std::filesystem::create_directories(fresh_dir);
    auto conn = store::open_store(fresh_dir / "drive.sqlite");
    EXPECT_TRUE(conn);
    if (!conn) return {};
    EXPECT_TRUE(store::upsert_device(*conn, {"local-device", device_, "linux", "test", "2026-01-01T00:00:00.000Z"}));
    EXPECT_TRUE(store::upsert_job(*conn, {"fresh", "local-device", folder_.string(), root_name_ + "-fresh",
                                          "2026-01-01T00:00:00.000Z", store::EncryptionMode::Plain,
                                          store::SyncMode::Mirror}));
    runtime::AppHandle app;
    app.store = std::make_shared<runtime::SharedStore>(std::optional<store::StoreConnection>(std::move(*conn)));
    app.runtime = std::make_shared<runtime::SyncRuntime>();
    JobRunContext ctx = ctx_;
    ctx.app = app;
    ctx.data_dir = fresh_dir;
    auto ran = run_sync_job(ctx, session_, std::nullopt, "fresh");
    EXPECT_TRUE(ran) << ran.error();
    auto locked = app.store->lock();
    EXPECT_TRUE(locked);
    return locked ? records_of(***locked, "fresh") : Records{};
  }
};

TEST_P(RerunTest, RecordsWhatAFirstSyncOfTheChangedFolderRecords) {
  const RerunCase& c = GetParam();
  add_job("job", store::SyncMode::Mirror);
  for (const auto& [path, content] : c.before) write(path, content);
  auto first = run_sync_job(ctx_, session_, std::nullopt, "job");
  ASSERT_TRUE(first) << first.error();
  std::set<std::string> live_before;
  for (const auto& [path, size, mtime] : db([](store::StoreConnection& conn) { return records_of(conn, "job"); }).live) {
    live_before.insert(path);
  }
  ASSERT_EQ(live_before.size(), c.before.size());

  for (const auto& change : c.changes) apply(change);
  auto rerun = run_sync_job(ctx_, session_, std::nullopt, "job");
  ASSERT_TRUE(rerun) << rerun.error();

  const Records after = db([](store::StoreConnection& conn) { return records_of(conn, "job"); });
  EXPECT_EQ(after, first_sync_records());

  // Each current file is on the server with its current content.
  std::set<std::string> live_after;
  for (const auto& [path, size, mtime] : after.live) {
    live_after.insert(path);
    std::ifstream in(folder_ / path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(service_->storage().content(account_, "plain", server_path(path)), content) << path;
  }
  // The files gone are marked deleted and offered for deletion on the server.
  std::set<std::string> gone;
  for (const auto& path : live_before) {
    if (!live_after.contains(path)) gone.insert(path);
  }
  EXPECT_EQ(deleted_paths(), gone);
  std::set<std::string> gone_on_server;
  for (const auto& path : gone) gone_on_server.insert(server_path(path));
  EXPECT_EQ(deletion_requests(), gone_on_server);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE job_id='job' AND state NOT IN ('completed','cancelled')"), 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, RerunTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RerunCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tervox::sync_engine
