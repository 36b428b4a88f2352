// Two-way runs against the service double over HTTPS on 127.0.0.1: real files
// in a job folder of a test installation, the double as the service.

#include "tervox/two_way_run/two_way_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <tervox/testing/app_state_fixture.h>
#include <tervox/testing/service_fixture.h>

#include "tervox/foundation/ids.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/two_way/baseline.h"
#include "tervox/two_way/client.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/state_store.h"

namespace tervox::two_way_run {
namespace {

namespace fs = std::filesystem;
using fake_service::FileSpec;
using Tree = std::map<std::string, std::string>;  // relative path -> content

std::string H(const std::string& s) { return two_way::operation_id_hash(s); }

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Tree read_tree(const fs::path& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) tree[fs::relative(e.path(), root).generic_string()] = read_file(e.path());
  }
  return tree;
}

bool changes_something(const fake_service::LoggedRequest& r) { return r.method != "GET"; }

// One computer: an installation with a two-way job of the shared root.
struct Client {
  app_state::testing::TestApp app;
  store::SyncJob job;
  fs::path root;

  fs::path database() const { return app.data_dir() / "drive.sqlite"; }
  fs::path state_root() const { return app.data_dir() / "two-way"; }
};

class TwoWayRunTest : public transport::testing::ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    root_id_ = service->add_root(session.account_id, "Docs", "sync");
  }

  std::unique_ptr<Client> new_client(const std::string& job_id = "job-1") {
    auto c = std::make_unique<Client>();
    c->root = c->app.folder("Docs-" + job_id);
    c->job = store::SyncJob{job_id, "dev", c->root.string(), "Docs", "2026-01-01T00:00:00.000Z",
                            store::EncryptionMode::Plain, store::SyncMode::SyncVersions};
    add_job(*c, c->job);
    return c;
  }

  void add_job(const Client& c, const store::SyncJob& job) {
    auto conn = store::open_store(c.database());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(store::upsert_device(
        *conn, store::DeviceRecord{"dev", "pub-" + new_random_id(), "linux", "test", "2026-01-01T00:00:00.000Z"}));
    ASSERT_TRUE(store::upsert_job(*conn, job));
    ASSERT_TRUE(conn->execute("UPDATE sync_jobs SET remote_root_id=?1 WHERE id=?2", root_id_, job.id));
  }

  transport::ClientSettings settings() const {
    transport::ClientSettings s;
    s.extra_ca_file = ca();
    return s;
  }

  std::expected<TwoWaySummary, std::string> run(const Client& c, const StopCheck& stop = {}) {
    return two_way_run_quiet(c.database(), c.job, service->https_url(), session.session_text(), std::nullopt,
                             c.state_root(), stop, settings());
  }

  TwoWaySummary run_ok(const Client& c) {
    auto r = run(c);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(TwoWaySummary{});
  }

  two_way::ServerState server_state() {
    auto client = two_way::new_two_way_client(service->https_url(), session.session_text(), settings());
    EXPECT_TRUE(client);
    auto state = two_way::fetch_remote_state(*client, root_id_, "plain");
    EXPECT_TRUE(state) << state.error().text();
    return state.value_or(two_way::ServerState{});
  }

  Tree server_tree() {
    Tree tree;
    for (const auto& item : server_state().items) tree[item.path] = service->stored_bytes(item.file_id).value_or("?");
    return tree;
  }

  std::string server_id(const std::string& path) {
    for (const auto& item : server_state().items) {
      if (item.path == path) return item.file_id;
    }
    ADD_FAILURE() << "no server file " << path;
    return {};
  }

  std::string server_add(const std::string& path, const std::string& content) {
    return service->add_file(FileSpec{root_id_, "plain", path, content.size(), H(content), content, 0});
  }

  // New content of a server file, as another device's upload leaves it.
  void server_write(const std::string& path, const std::string& content) {
    const fs::path blob = blobs_.path / new_random_id();
    write_file(blob, content);
    service->update_file(server_id(path), [&](fake_service::FileInfo& f) {
      f.revision += 1;
      f.original_size = f.stored_size = content.size();
      f.content_hash = f.blob_sha256 = H(content);
      f.blob = blob;
    });
  }
  void server_move(const std::string& from, const std::string& to) {
    service->update_file(server_id(from), [&](fake_service::FileInfo& f) {
      f.revision += 1;
      f.path = to;
    });
  }
  void server_delete(const std::string& path) {
    service->update_file(server_id(path), [](fake_service::FileInfo& f) {
      f.revision += 1;
      f.deleted = true;
    });
  }

  void resolve(const Client& c, const std::string& path, const std::string& choice) {
    auto r = two_way::resolve_conflict(c.database(), c.job.id, path, choice);
    ASSERT_TRUE(r) << r.error().text();
  }
  void approve_deletions(const Client& c) {
    auto pending = two_way::list_pending(c.database(), c.job.id);
    ASSERT_TRUE(pending) << pending.error().text();
    for (const auto& item : *pending) {
      if (!item.deletion_fingerprint) continue;
      auto r = two_way::approve_deletion(c.database(), c.job.id, item.path, *item.deletion_fingerprint, true);
      ASSERT_TRUE(r) << r.error().text();
    }
  }

  std::vector<fake_service::LoggedRequest> changing_requests() {
    std::vector<fake_service::LoggedRequest> out;
    for (auto& r : service->requests()) {
      if (changes_something(r)) out.push_back(std::move(r));
    }
    return out;
  }

  std::string root_id_;
  app_state::testing::ScratchDir blobs_;
};

std::string copy_name(const std::string& path, const std::string& content) {
  return path + " (локальная копия " + H(content).substr(0, 16) + ")";
}

// What one run leaves: its counts (cursor not compared), both trees, and the
// kinds of the requests it sent that change something ("upload", "move",
// "tombstone"), in order. With `error`, the run fails with that text and
// leaves both sides as they were.
struct Outcome {
  TwoWaySummary summary;
  Tree local;
  Tree server;
  std::vector<std::string> changing = {};
  std::optional<std::string_view> error = std::nullopt;
  // False where the run itself leaves work for the next one (a copy kept
  // aside goes up in the next run).
  bool settles = true;
};
// Something done on either side (or a user's answer) before a run.
using Action = std::function<void(TwoWayRunTest&, Client&)>;
struct Step {
  Action before;
  Outcome after;
};
// A first run over `base` uploads it, so both sides and the baseline agree;
// then each step's action and a run checked against its outcome, each
// followed by a second run that must change nothing.
struct Scenario {
  std::string name;
  Tree base;
  std::vector<Step> steps;
  friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

std::string request_kind(const fake_service::LoggedRequest& r) {
  if (r.path.ends_with("/move")) return "move";
  if (r.path.ends_with("/tombstone")) return "tombstone";
  return "upload";
}

class TwoWayScenarios : public TwoWayRunTest, public ::testing::WithParamInterface<Scenario> {
 public:
  void check_run(Client& c, const Outcome& expected) {
    const Tree local_before = read_tree(c.root);
    const Tree server_before = server_tree();
    const std::uint64_t cursor_before = server_state().cursor;
    service->clear_requests();
    auto summary = run(c);
    std::vector<std::string> kinds;
    for (const auto& r : changing_requests()) kinds.push_back(request_kind(r));
    if (expected.error) {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error(), *expected.error);
      EXPECT_TRUE(kinds.empty());
      EXPECT_EQ(read_tree(c.root), local_before);
      EXPECT_EQ(server_tree(), server_before);
      return;
    }
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->cursor, cursor_before);  // the state the run fetched
    TwoWaySummary counts = *summary;
    counts.cursor = 0;
    EXPECT_EQ(counts, expected.summary);
    EXPECT_EQ(read_tree(c.root), expected.local);
    EXPECT_EQ(server_tree(), expected.server);
    EXPECT_EQ(kinds, expected.changing);
    if (expected.summary.conflicts == 0 && expected.settles) {
      EXPECT_EQ(baseline_paths(c), paths_of(expected.server));
    }
  }

  void check_settled(Client& c, const Outcome& expected) {
    SCOPED_TRACE("second run");
    Outcome quiet = expected;
    quiet.summary = TwoWaySummary{.conflicts = expected.summary.conflicts};
    quiet.changing.clear();
    check_run(c, quiet);
  }

  std::vector<std::string> baseline_paths(const Client& c) {
    auto conn = store::StoreConnection::open(c.database().string());
    EXPECT_TRUE(conn);
    auto entries = two_way::load_baseline(*conn, c.job.id);
    EXPECT_TRUE(entries) << entries.error().text();
    std::vector<std::string> paths;
    for (const auto& [id, entry] : entries.value_or(decltype(entries)::value_type{})) paths.push_back(entry.path);
    std::ranges::sort(paths);
    return paths;
  }
  static std::vector<std::string> paths_of(const Tree& tree) {
    std::vector<std::string> paths;
    for (const auto& [path, content] : tree) paths.push_back(path);
    return paths;
  }
};

TEST_P(TwoWayScenarios, RunThenSettle) {
  const Scenario& s = GetParam();
  auto c = new_client();
  for (const auto& [path, content] : s.base) write_file(c->root / path, content);
  const TwoWaySummary first = run_ok(*c);
  ASSERT_EQ(first.uploaded, s.base.size());
  ASSERT_EQ(server_tree(), s.base);

  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    s.steps[i].before(*this, *c);
    check_run(*c, s.steps[i].after);
    if (s.steps[i].after.settles) check_settled(*c, s.steps[i].after);
  }
}

const Tree kBase = {{"a.txt", "alpha"}, {"d/b.txt", "beta"}};

Tree with(Tree tree, const std::map<std::string, std::optional<std::string>>& changes) {
  for (const auto& [path, content] : changes) {
    if (content) {
      tree[path] = *content;
    } else {
      tree.erase(path);
    }
  }
  return tree;
}

void nothing(TwoWayRunTest&, Client&) {}
void edit_both(TwoWayRunTest& t, Client& c) {
  write_file(c.root / "a.txt", "mine");
  t.server_write("a.txt", "theirs");
}
Action answer(std::string choice) {
  return [choice](TwoWayRunTest& t, Client& c) { t.resolve(c, "a.txt", choice); };
}
void approve(TwoWayRunTest& t, Client& c) { t.approve_deletions(c); }

const Tree kMine = with(kBase, {{"a.txt", "mine"}});
const Tree kTheirs = with(kBase, {{"a.txt", "theirs"}});
const Outcome kConflictOpen{{.conflicts = 1}, kMine, kTheirs};

std::string numbered_name(int i) { return fmt::format("f{:03}.txt", i); }
Tree numbered(int count) {
  Tree t;
  for (int i = 0; i < count; ++i) t[numbered_name(i)] = "file " + std::to_string(i);
  return t;
}
void remove_twenty(TwoWayRunTest&, Client& c) {
  for (int i = 0; i < 20; ++i) fs::remove(c.root / numbered_name(i));
}
Tree without_twenty(int count) {
  Tree t = numbered(count);
  for (int i = 0; i < 20; ++i) t.erase(numbered_name(i));
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwoWayScenarios,
    ::testing::Values(
        Scenario{"Unchanged", kBase, {{nothing, {{}, kBase, kBase}}}},
        Scenario{"ChangedLocally", kBase,
                 {{[](auto&, Client& c) { write_file(c.root / "a.txt", "alpha 2"); },
                   {{.uploaded = 1}, with(kBase, {{"a.txt", "alpha 2"}}), with(kBase, {{"a.txt", "alpha 2"}}),
                    {"upload"}}}}},
        Scenario{"ChangedOnServer", kBase,
                 {{[](TwoWayRunTest& t, auto&) { t.server_write("a.txt", "alpha srv"); },
                   {{.downloaded = 1}, with(kBase, {{"a.txt", "alpha srv"}}), with(kBase, {{"a.txt", "alpha srv"}})}}}},
        Scenario{"ChangedOnBothSidesAlike", kBase,
                 {{[](TwoWayRunTest& t, Client& c) {
                     write_file(c.root / "a.txt", "same");
                     t.server_write("a.txt", "same");
                   },
                   {{}, with(kBase, {{"a.txt", "same"}}), with(kBase, {{"a.txt", "same"}})}}}},
        Scenario{"ConflictThenLocal", kBase,
                 {{edit_both, kConflictOpen}, {answer("local"), {{.uploaded = 1}, kMine, kMine, {"upload"}}}}},
        Scenario{"ConflictThenRemote", kBase,
                 {{edit_both, kConflictOpen}, {answer("remote"), {{.downloaded = 1}, kTheirs, kTheirs}}}},
        Scenario{"ConflictThenBoth", kBase,
                 {{edit_both, kConflictOpen},
                  {answer("both"),
                   {{.downloaded = 1}, with(kTheirs, {{copy_name("a.txt", "mine"), "mine"}}), kTheirs, {}, {},
                    /*settles=*/false}},
                  // The copy kept aside is a new local file for the next run.
                  {nothing,
                   {{.uploaded = 1}, with(kTheirs, {{copy_name("a.txt", "mine"), "mine"}}),
                    with(kTheirs, {{copy_name("a.txt", "mine"), "mine"}}), {"upload"}}}}},
        Scenario{"ConflictWithAnUnknownStoredAnswerStaysOpen", kBase,
                 {{edit_both, kConflictOpen},
                  {[](TwoWayRunTest&, Client& c) {
                     auto conn = store::StoreConnection::open(c.database().string());
                     ASSERT_TRUE(conn);
                     ASSERT_TRUE(conn->execute("UPDATE two_way_conflicts SET resolution='theirs' WHERE job_id=?1",
                                               c.job.id));
                   },
                   kConflictOpen}}},
        Scenario{"DeletedLocallyThenApproved", kBase,
                 {{[](auto&, Client& c) { fs::remove(c.root / "a.txt"); },
                   {{.conflicts = 1}, with(kBase, {{"a.txt", std::nullopt}}), kBase}},
                  {approve,
                   {{.deleted = 1}, with(kBase, {{"a.txt", std::nullopt}}), with(kBase, {{"a.txt", std::nullopt}}),
                    {"tombstone"}}}}},
        Scenario{"DeletedOnServerThenApproved", kBase,
                 {{[](TwoWayRunTest& t, auto&) { t.server_delete("a.txt"); },
                   {{.conflicts = 1}, kBase, with(kBase, {{"a.txt", std::nullopt}})}},
                  {approve,
                   {{.deleted = 1}, with(kBase, {{"a.txt", std::nullopt}}), with(kBase, {{"a.txt", std::nullopt}})}}}},
        Scenario{"MovedLocally", kBase,
                 {{[](auto&, Client& c) { fs::rename(c.root / "a.txt", c.root / "d/c.txt"); },
                   {{.moved = 1}, with(kBase, {{"a.txt", std::nullopt}, {"d/c.txt", "alpha"}}),
                    with(kBase, {{"a.txt", std::nullopt}, {"d/c.txt", "alpha"}}), {"move"}}}}},
        Scenario{"MovedOnServer", kBase,
                 {{[](TwoWayRunTest& t, auto&) { t.server_move("a.txt", "e/c.txt"); },
                   {{.moved = 1}, with(kBase, {{"a.txt", std::nullopt}, {"e/c.txt", "alpha"}}),
                    with(kBase, {{"a.txt", std::nullopt}, {"e/c.txt", "alpha"}})}}}},
        Scenario{"MovedOnServerOntoATakenLocalPath", kBase,
                 {{[](TwoWayRunTest& t, Client& c) {
                     t.server_move("a.txt", "c.txt");
                     write_file(c.root / "c.txt", "local c");
                   },
                   {{.conflicts = 1}, with(kBase, {{"c.txt", "local c"}}),
                    with(kBase, {{"a.txt", std::nullopt}, {"c.txt", "alpha"}})}}}},
        Scenario{"NewFilesOnEachSide", kBase,
                 {{[](TwoWayRunTest& t, Client& c) {
                     write_file(c.root / "new/local.txt", "from here");
                     t.server_add("new/server.txt", "from there");
                   },
                   {{.uploaded = 1, .downloaded = 1},
                    with(kBase, {{"new/local.txt", "from here"}, {"new/server.txt", "from there"}}),
                    with(kBase, {{"new/local.txt", "from here"}, {"new/server.txt", "from there"}}),
                    {"upload"}}}}},
        Scenario{"NewServerFileEqualToTheLocalOne", kBase,
                 {{[](TwoWayRunTest& t, Client& c) {
                     write_file(c.root / "twin.txt", "twin");
                     t.server_add("twin.txt", "twin");
                   },
                   {{}, with(kBase, {{"twin.txt", "twin"}}), with(kBase, {{"twin.txt", "twin"}})}}}},
        Scenario{"TwentyOfEightyMissingStop", numbered(80),
                 {{remove_twenty, {{}, without_twenty(80), numbered(80), {}, kMassDeletionText}}}},
        Scenario{"TwentyOfEightyOneMissingGoOn", numbered(81),
                 {{remove_twenty, {{.conflicts = 20}, without_twenty(81), numbered(81)}}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tervox::two_way_run
