// Two-way runs against the service double over HTTPS on 127.0.0.1: real files
// in a job folder of a test installation, the double as the service.

#include "tervox/two_way_run/two_way_run.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "run_fixture.h"
#include "tervox/foundation/ids.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"
#include "tervox/testing/child_process.h"
#include "tervox/testing/service_fixture.h"
#include "tervox/two_way/baseline.h"
#include "tervox/two_way/client.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/state_store.h"

namespace tervox::two_way_run {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using fake_service::FileSpec;

// The name a run gives a local file it keeps aside. The suffix follows the extension and holds the
// first 16 characters of the content's hash, so the expected name depends on what the file held.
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
  // When this is set, the counts and trees above are not compared: check_run holds both sides
  // against what they were just before the run.
  std::optional<std::string_view> error = std::nullopt;
  // False where the run itself leaves work for the next one (a local file
  // kept where the server moved a file to goes up in the next run).
  bool settles = true;
};
// Something done on either side (or a user's answer) before a run.
using Action = std::function<void(TwoWayRunTest&, Client&)>;
struct Step {
  // Works on what the step before left, so an answer finds the conflict that the previous step
  // opened.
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
  // gtest prints the scenario's name in its messages in place of the parameter's raw bytes.
  friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

std::string request_kind(const fake_service::LoggedRequest& r) {
  // Whatever is neither a move nor a tombstone counts as an upload. The small files of these tests
  // go up in one request each, so one "upload" stands for one file.
  if (r.path.ends_with("/move")) return "move";
  if (r.path.ends_with("/tombstone")) return "tombstone";
  return "upload";
}

// Runs the scenario table. check_run compares one run with its outcome, and check_settled repeats
// the run to show that the first one recorded what it did. The baseline is read from the store as
// well, so matching trees alone are not enough to pass.
class TwoWayScenarios : public TwoWayRunTest, public ::testing::WithParamInterface<Scenario> {
 public:
  void check_run(Client& c, const Outcome& expected) {
    const Tree local_before = read_tree(c.root);
    const Tree server_before = server_tree();
    // Read before the run, because the summary reports the cursor of the state the run began with,
    // not one that its own uploads led to.
    const std::uint64_t cursor_before = server_state().cursor;
    service->clear_requests();
    auto summary = run(c);
    std::vector<std::string> kinds;
    for (const auto& r : changing_requests()) kinds.push_back(request_kind(r));
    if (expected.error) {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().text(), *expected.error);
      EXPECT_TRUE(kinds.empty());
      EXPECT_EQ(read_tree(c.root), local_before);
      EXPECT_EQ(server_tree(), server_before);
      return;
    }
    ASSERT_TRUE(summary) << summary.error();
    // This holds with a conflict open too: the server version kept for the question has a name of
    // another form and is not counted as a transfer copy.
    EXPECT_THAT(transfer_copies(c), ::testing::IsEmpty());
    EXPECT_EQ(summary->cursor, cursor_before);  // the state the run fetched
    // The cursor depends on what happened on the service before, so it is zeroed; the table leaves
    // it at 0, and the counts can be compared as a whole.
    TwoWaySummary counts = *summary;
    counts.cursor = 0;
    EXPECT_EQ(counts, expected.summary);
    EXPECT_EQ(read_tree(c.root), expected.local);
    EXPECT_EQ(server_tree(), expected.server);
    EXPECT_EQ(kinds, expected.changing);
    // An open question can leave the baseline and the server apart, for example over a file whose
    // deletion on the server is not yet approved, so the paths are compared once nothing is open
    // and no work is left over.
    if (expected.summary.conflicts == 0 && expected.settles) {
      EXPECT_EQ(baseline_paths(c), paths_of(expected.server));
    }
  }

  void check_settled(Client& c, const Outcome& expected) {
    SCOPED_TRACE("second run");
    Outcome quiet = expected;
    // A conflict still open is counted again, while uploads, downloads, moves and deletions must
    // be zero. An expected error stays in the copy, so a refused run has to be refused a second
    // time with the same text.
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
    // The entries are keyed by file id, so their paths need sorting before they can equal
    // paths_of, whose order comes from the map.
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
  // The steps start from agreement on both sides, so a base that did not go up whole ends the test
  // here.
  ASSERT_EQ(first.uploaded, s.base.size());
  ASSERT_EQ(server_tree(), s.base);

  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    s.steps[i].before(*this, *c);
    check_run(*c, s.steps[i].after);
    // A step that leaves work over needs a following step that expects this work, since the quiet
    // second run would fail on it.
    if (s.steps[i].after.settles) check_settled(*c, s.steps[i].after);
  }
}

// The trees and outcomes below and the table itself are built from this one during static
// initialisation, which goes from top to bottom within a file, so it has to stay above them.
const Tree kBase = {{"a.txt", "alpha"}, {"d/b.txt", "beta"}};

Tree with(Tree tree, const std::map<std::string, std::optional<std::string>>& changes) {
  // A value sets or adds a path and nullopt removes it: kBase with a.txt set to nullopt leaves
  // just d/b.txt. The tree is taken by value, so the constant passed in does not change.
  for (const auto& [path, content] : changes) {
    if (content) {
      tree[path] = *content;
    } else {
      tree.erase(path);
    }
  }
  return tree;
}

// For a step whose run has to finish what the last one left, or to find no work at all.
void nothing(TwoWayRunTest&, Client&) {}
// Both sides leave the agreed "alpha" for different contents, so a run cannot choose one without
// the user.
void edit_both(TwoWayRunTest& t, Client& c) {
  write_file(c.root / "a.txt", "mine");
  t.server_write("a.txt", "theirs");
}
Action answer(std::string choice) {
  // This only stores the answer; the run that follows the action carries it out. The choice is
  // captured by value because the action outlives the call that made it.
  return [choice](TwoWayRunTest& t, Client& c) { t.resolve(c, "a.txt", choice); };
}
void approve(TwoWayRunTest& t, Client& c) { t.approve_deletions(c); }

const Tree kMine = with(kBase, {{"a.txt", "mine"}});
const Tree kTheirs = with(kBase, {{"a.txt", "theirs"}});
// While the question is open, each side keeps its own edit and the run sends no change.
const Outcome kConflictOpen{{.conflicts = 1}, kMine, kTheirs};

void swap_names_on_server(TwoWayRunTest& t, Client&) {
  // The spare name is gone again before a run looks, so the run sees two files, each moved to the
  // path that the other still holds on disk. Renaming either one straight to its new name would
  // overwrite the other.
  t.server_move("a.txt", "swap.tmp");
  t.server_move("d/b.txt", "a.txt");
  t.server_move("swap.tmp", "d/b.txt");
}
const Tree kSwapped = {{"a.txt", "beta"}, {"d/b.txt", "alpha"}};
// A local c.txt that was never synced stands where the server has moved a.txt to. Carrying out the
// move as it is would overwrite that file, so the run asks.
void move_onto_local_file(TwoWayRunTest& t, Client& c) {
  t.server_move("a.txt", "c.txt");
  write_file(c.root / "c.txt", "local c");
}
// The answer "local" also ends here, in two runs: the first sends a move and an upload that leave
// the server at kBase, and the second sends c.txt.
const Tree kMovedOntoLocalHere = with(kBase, {{"c.txt", "local c"}});
const Tree kMovedOntoLocalThere = with(kBase, {{"a.txt", std::nullopt}, {"c.txt", "alpha"}});
const Outcome kMoveOntoLocalOpen{{.conflicts = 1}, kMovedOntoLocalHere, kMovedOntoLocalThere};
// The file that was in the way, kept as its local copy.
const Tree kMovedOntoCopy = with(kMovedOntoLocalThere, {{copy_name("c.txt", "local c"), "local c"}});

// Three digits keep the names in numeric order at the counts used here, from f000.txt up to
// f080.txt.
std::string numbered_name(int i) { return fmt::format("f{:03}.txt", i); }
Tree numbered(int count) {
  Tree t;
  for (int i = 0; i < count; ++i) t[numbered_name(i)] = "file " + std::to_string(i);
  return t;
}
// The table uses this on either side of the deletion guard's limit: 20 missing of 80 are exactly a
// quarter and the run refuses, while 20 of 81 are about 24.7 percent and the run goes on with
// twenty deletion questions.
void remove_twenty(TwoWayRunTest&, Client& c) {
  for (int i = 0; i < 20; ++i) fs::remove(c.root / numbered_name(i));
}
Tree without_twenty(int count) {
  Tree t = numbered(count);
  for (int i = 0; i < 20; ++i) t.erase(numbered_name(i));
  return t;
}

Tree renamed_twenty(int count) {
  Tree t = numbered(count);
  // The right side of the assignment is evaluated first, so the entry is taken out under its old
  // path before its content goes in under the new folder. The count of files stays the same, as
  // after a rename on disk.
  for (int i = 0; i < 20; ++i) t["renamed/" + numbered_name(i)] = t.extract(numbered_name(i)).mapped();
  return t;
}

// An outcome is written in the field order of Outcome: counts, local tree, server tree, kinds of
// requests, error, settles. What is left out keeps its default, so {} as counts means a run that
// reports no work and no conflict.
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
                     // Both sides left the agreed version, but for the same content, so the run
                     // transfers nothing and asks nothing.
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
                  // The copy kept aside goes up in the run that makes it.
                  {answer("both"),
                   {{.uploaded = 1, .downloaded = 1}, with(kTheirs, {{copy_name("a.txt", "mine"), "mine"}}),
                    with(kTheirs, {{copy_name("a.txt", "mine"), "mine"}}), {"upload"}}}}},
        Scenario{"ConflictWithAnUnknownStoredAnswerStaysOpen", kBase,
                 {{edit_both, kConflictOpen},
                  {[](TwoWayRunTest&, Client& c) {
                     auto conn = store::StoreConnection::open(c.database().string());
                     ASSERT_TRUE(conn);
                     // Written past resolve_conflict, since "theirs" is none of the answers local,
                     // remote and both. The run has to treat it as no answer: it neither fails nor
                     // picks a side, and the conflict is counted again.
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
        Scenario{"MovedAndEditedLocally", kBase,
                 {{[](auto&, Client& c) {
                     // The rename keeps the inode and the rewrite happens in place, so the file is
                     // recognised although both its path and its content changed. The move is sent
                     // first, and the upload then puts the new content on the moved file.
                     fs::rename(c.root / "a.txt", c.root / "d/c.txt");
                     write_file(c.root / "d/c.txt", "alpha, edited after the move");
                   },
                   {{.uploaded = 1, .moved = 1},
                    with(kBase, {{"a.txt", std::nullopt}, {"d/c.txt", "alpha, edited after the move"}}),
                    with(kBase, {{"a.txt", std::nullopt}, {"d/c.txt", "alpha, edited after the move"}}),
                    {"move", "upload"}}}}},
        Scenario{"MovedOnServer", kBase,
                 {{[](TwoWayRunTest& t, auto&) { t.server_move("a.txt", "e/c.txt"); },
                   {{.moved = 1}, with(kBase, {{"a.txt", std::nullopt}, {"e/c.txt", "alpha"}}),
                    with(kBase, {{"a.txt", std::nullopt}, {"e/c.txt", "alpha"}})}}}},
        Scenario{"MovedOnServerOntoATakenLocalPath", kBase,
                 {{[](TwoWayRunTest& t, Client& c) {
                     // Until the user answers, the file also stays at its old path here: the
                     // expected local tree holds a.txt and c.txt, the server's only c.txt.
                     t.server_move("a.txt", "c.txt");
                     write_file(c.root / "c.txt", "local c");
                   },
                   {{.conflicts = 1}, with(kBase, {{"c.txt", "local c"}}),
                    with(kBase, {{"a.txt", std::nullopt}, {"c.txt", "alpha"}})}}}},
        // Every answer settles it; "remote" and "both" keep the file in the
        // way as its local copy, which goes up in the same run.
        Scenario{"MovedOnServerOntoATakenLocalPathThenRemote", kBase,
                 {{move_onto_local_file, kMoveOntoLocalOpen},
                  {answer("remote"), {{.uploaded = 1, .moved = 1}, kMovedOntoCopy, kMovedOntoCopy, {"upload"}}}}},
        Scenario{"MovedOnServerOntoATakenLocalPathAndEditedHereThenBoth", kBase,
                 {{[](TwoWayRunTest& t, Client& c) {
                     // Two local contents are at stake now, "local c" at the target and the edit
                     // "mine" of the moved file itself. The answer keeps each under a copy name of
                     // its own, hence two uploads, and c.txt ends with the server's "alpha".
                     move_onto_local_file(t, c);
                     write_file(c.root / "a.txt", "mine");
                   },
                   {{.conflicts = 1}, with(kMovedOntoLocalHere, {{"a.txt", "mine"}}), kMovedOntoLocalThere}},
                  {answer("both"),
                   {{.uploaded = 2, .moved = 1}, with(kMovedOntoCopy, {{copy_name("a.txt", "mine"), "mine"}}),
                    with(kMovedOntoCopy, {{copy_name("a.txt", "mine"), "mine"}}), {"upload", "upload"}}}}},
        Scenario{"MovedOnServerOntoATakenLocalPathThenLocal", kBase,
                 {{move_onto_local_file, kMoveOntoLocalOpen},
                  {answer("local"), {{.uploaded = 1}, kMovedOntoLocalHere, kBase, {"move", "upload"}, {}, false}},
                  {nothing, {{.uploaded = 1}, kMovedOntoLocalHere, kMovedOntoLocalHere, {"upload"}}}}},
        // Two names swapped on the server: each file takes the other's name
        // here too, without a question.
        Scenario{"NamesSwappedOnServer", kBase, {{swap_names_on_server, {{.moved = 2}, kSwapped, kSwapped}}}},
        Scenario{"NewFilesOnEachSide", kBase,
                 {{[](TwoWayRunTest& t, Client& c) {
                     // Neither path is in the baseline, so each file is simply new on its side,
                     // and one run carries both across.
                     write_file(c.root / "new/local.txt", "from here");
                     t.server_add("new/server.txt", "from there");
                   },
                   {{.uploaded = 1, .downloaded = 1},
                    with(kBase, {{"new/local.txt", "from here"}, {"new/server.txt", "from there"}}),
                    with(kBase, {{"new/local.txt", "from here"}, {"new/server.txt", "from there"}}),
                    {"upload"}}}}},
        Scenario{"NewServerFileEqualToTheLocalOne", kBase,
                 {{[](TwoWayRunTest& t, Client& c) {
                     // Equal content needs no transfer, but the path has to enter the baseline:
                     // with no conflict expected, check_run compares the baseline with the
                     // server's paths, twin.txt included.
                     write_file(c.root / "twin.txt", "twin");
                     t.server_add("twin.txt", "twin");
                   },
                   {{}, with(kBase, {{"twin.txt", "twin"}}), with(kBase, {{"twin.txt", "twin"}})}}}},
        Scenario{"NewOnBothSidesThenLocal", kBase,
                 {{[](TwoWayRunTest& t, Client& c) {
                     // No agreed version of x.txt exists that could tell which side changed, so
                     // two different contents are a conflict at once.
                     write_file(c.root / "x.txt", "mine");
                     t.server_add("x.txt", "theirs");
                   },
                   {{.conflicts = 1}, with(kBase, {{"x.txt", "mine"}}), with(kBase, {{"x.txt", "theirs"}})}},
                  {[](TwoWayRunTest& t, Client& c) { t.resolve(c, "x.txt", "local"); },
                   {{.uploaded = 1}, with(kBase, {{"x.txt", "mine"}}), with(kBase, {{"x.txt", "mine"}}), {"upload"}}}}},
        Scenario{"TwentyOfEightyMissingStop", numbered(80),
                 {{remove_twenty, {{}, without_twenty(80), numbered(80), {}, kMassDeletionText}}}},
        // Renamed files are no missing files to the deletion guard.
        Scenario{"TwentyOfTwentyFourRenamedGoOn", numbered(24),
                 {{[](TwoWayRunTest&, Client& c) {
                     // A rename does not create the target's folder. Twenty of 24 old paths
                     // disappear, a far larger share than the 20 of 80 that stop a run, but each
                     // file is found again under its new path, so the run sends twenty moves.
                     fs::create_directories(c.root / "renamed");
                     for (int i = 0; i < 20; ++i) {
                       fs::rename(c.root / numbered_name(i), c.root / ("renamed/" + numbered_name(i)));
                     }
                   },
                   {{.moved = 20}, renamed_twenty(24), renamed_twenty(24),
                    std::vector<std::string>(20, "move")}}}},
        Scenario{"TwentyOfEightyOneMissingGoOn", numbered(81),
                 {{remove_twenty, {{.conflicts = 20}, without_twenty(81), numbered(81)}}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(TwoWayRunTest, StaleDownloadCopiesAreSweptAndConflictCopiesKept) {
  auto c = new_client();
  write_file(c->root / "a.txt", "alpha");
  run_ok(*c);
  write_file(c->root / "a.txt", "mine");
  server_write("a.txt", "theirs");
  EXPECT_EQ(run_ok(*c).conflicts, 1u);
  // The name has the full form of a download copy, prefix and hash, though no transfer waits for
  // it. The sweep goes by that form, so download-note.txt, which shares just the prefix, has to
  // survive.
  const std::string stale = "download-" + H("left by a crash");
  write_file(job_state(*c) / stale, "plaintext");
  write_file(job_state(*c) / "download-note.txt", "not a download copy");

  // The conflict is unanswered and counted again, so this run has to remove the stale copy while
  // it keeps the server version that the question still needs.
  EXPECT_EQ(run_ok(*c).conflicts, 1u);
  EXPECT_FALSE(fs::exists(job_state(*c) / stale));
  EXPECT_TRUE(fs::exists(job_state(*c) / "download-note.txt"));
  auto pending = two_way::list_pending(c->database(), c->job.id);
  // The path is taken from the pending item, so reading through it shows that the record and the
  // kept file still belong together.
  ASSERT_TRUE(pending && pending->size() == 1 && (*pending)[0].remote_copy);
  EXPECT_EQ(read_file((*pending)[0].remote_copy.value()), "theirs");
}

TEST_F(TwoWayRunTest, RefusalsBeforeAnythingIsTransferred) {
  auto c = new_client();
  write_file(c->root / "a.txt", "alpha");

  // The same job in another mode. This comes before the first real run, because a run leaves its
  // lock file behind and the check below expects none: the mode is refused before the lock is
  // taken.
  store::SyncJob mirror = c->job;
  mirror.mode = store::SyncMode::Mirror;
  auto refused = two_way_run_quiet(c->database(), mirror, service->https_url(), session.session_text(), std::nullopt,
                                   c->state_root(), {}, settings());
  EXPECT_EQ(error_of(refused), kTwoWayModeOnlyText);
  EXPECT_FALSE(fs::exists(two_way_lock_path(c->database(), c->job.id)));

  struct Case {
    std::string name;
    std::function<void(TwoWayRunTest&)> arrange;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"incomplete state",
       [](TwoWayRunTest& t) {
         // The reply has status 200 and is well formed, but says that it is not complete. Taken at
         // face value, its empty item list would mean that the server holds no files, so the run
         // has to stop on the flag.
         t.service->inject("GET", "/api/v1/drive/sync-state/{root}",
                           transport::testing::Fault::reply(
                               200,
                               R"({"root_id":")" + t.root_id_ +
                                   R"(","area":"plain","cursor":1,"complete":false,"items":[],"deleted":[]})",
                               "application/json"));
       },
       kIncompleteStateText},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.arrange(*this);
    service->clear_requests();
    EXPECT_EQ(error_of(run(*c)), k.text);
    EXPECT_TRUE(changing_requests().empty());
    EXPECT_EQ(read_tree(c->root), (Tree{{"a.txt", "alpha"}}));
    service->clear_faults();
  }
}

TEST_F(TwoWayRunTest, EmptyFoldersGiveZerosAndTheCursorRow) {
  auto c = new_client();
  server_add("x.txt", "x");
  server_delete("x.txt");  // the cursor counts it, the folder is empty
  const TwoWaySummary summary = run_ok(*c);
  EXPECT_EQ(summary, (TwoWaySummary{.cursor = server_state().cursor}));
  // With a cursor of 0 the query below would match even without a row, since value_or gives 0 in
  // that case.
  EXPECT_GT(summary.cursor, 0u);
  auto conn = store::StoreConnection::open(c->database().string());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_scalar<std::uint64_t>("SELECT cursor FROM sync_cursors WHERE job_id='job-1'").value_or(0),
            summary.cursor);
  const fs::path lock = two_way_lock_path(c->database(), c->job.id);
  // The name is built from the database's file name without its extension and the hash of the job
  // id, so jobs that share a database have separate lock files. The file stays after the run, so
  // its existence alone does not mean that a run is going on.
  EXPECT_EQ(lock.filename().string(), "drive." + H("job-1") + "-sync-lock");
  EXPECT_TRUE(fs::exists(lock));
}

// A second run of the job from another thread or another process is
// refused while the first holds the lock file; a run of another job goes on
// meanwhile, and once the first run ends the job runs again.
TEST_F(TwoWayRunTest, OneRunPerJobAtATime) {
  auto c = new_client();
  write_file(c->root / "a.txt", "alpha");
  // The second job shares the database but has a root and a folder of its own, which shows that
  // the lock belongs to the job and not to the database.
  const std::string other_root = service->add_root(session.account_id, "Other", "sync");
  store::SyncJob other{"job-2", "dev", c->app.folder("Other").string(), "Other", "2026-01-01T00:00:00.000Z",
                       store::EncryptionMode::Plain, store::SyncMode::SyncVersions};
  write_file(fs::path(other.local_path) / "o.txt", "other");
  {
    auto conn = store::open_store(c->database());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(store::upsert_job(*conn, other));
    // add_job would tie the job to the fixture's own root, so this one is registered by hand with
    // the other root's id.
    ASSERT_TRUE(conn->execute("UPDATE sync_jobs SET remote_root_id=?1 WHERE id=?2", other_root, other.id));
  }

  // The text a run of the job in another process ends with ("ran" when it
  // succeeds). That run is a program of its own: a fork of this process,
  // whose service double and HTTP threads may hold the allocator's or another
  // lock at that moment, could hang for good before it reached the job's lock.
  const auto in_other_process = [&] {
    tervox::testing::ProgramCall call;
    call.argv = {TERVOX_RUN_CHILD,        c->database().string(), c->job.id, service->https_url(), ca(),
                 c->state_root().string()};
    call.env["TERVOX_TEST_SESSION"] = session.session_text();
    const tervox::testing::ProgramResult r = tervox::testing::run_program(call, std::chrono::seconds(60));
    // Exit code 0 is a run that succeeded and 1 a run that failed with its text on stderr. Any
    // other code is reported as a failure of the child, so that it cannot pass for a refusal.
    if (r.exit_code == 0) return std::string("ran");
    if (r.exit_code != 1) return "child failed: " + std::to_string(r.exit_code) + " " + r.err;
    // Line breaks at the end of the output are dropped, so that the text can equal
    // kAlreadySyncingText exactly.
    std::string text = r.err;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  // The outer optional stays empty if the stop check was never asked, which is a different failure
  // from a run that returned an error.
  std::optional<std::expected<TwoWaySummary, TwoWayRunError>> same_job, other_job;
  std::string other_process;
  bool asked = false;
  const StopCheck stop = [&] {
    if (!asked) {  // first check: the lock is held, no transaction is open
      // Set first, so that later checks of the same run do not start the other runs again. The
      // first run waits inside this check until the child process and both runs of the thread are
      // over, which keeps its lock held meanwhile. After the join the thread's results can be read
      // without further locking.
      asked = true;
      other_process = in_other_process();
      std::thread([&] {
        same_job = run(*c);
        other_job = two_way_run_quiet(c->database(), other, service->https_url(), session.session_text(),
                                      std::nullopt, c->state_root(), {}, settings());
      }).join();
    }
    return false;
  };
  auto first = run(*c, stop);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->uploaded, 1u);
  ASSERT_TRUE(same_job && other_job);
  EXPECT_EQ(error_of(*same_job), kAlreadySyncingText);
  EXPECT_EQ(other_process, kAlreadySyncingText);
  ASSERT_TRUE(*other_job) << other_job->error();
  EXPECT_EQ((*other_job)->uploaded, 1u);
  // The lock is free again once the first run has ended, and its upload was recorded, so this run
  // finds nothing to do.
  EXPECT_EQ(run_ok(*c), (TwoWaySummary{.cursor = server_state().cursor}));
}

// A stop before an entry of each pass ends the run with the pass's text;
// what was carried out stays, and the next run finishes the rest.
TEST_F(TwoWayRunTest, StopInEachPassKeepsWhatWasDone) {
  struct Case {
    std::string name;
    Action change;
    std::function<bool(TwoWayRunTest&, Client&)> stop_when;  // asked before each entry
    std::string_view text;
    TwoWaySummary rest;  // what the next run still does
  };
  const auto uploads = [](TwoWayRunTest& t, Client&) {
    // True once an upload is in the request log, which is cleared just before the run, so the stop
    // falls before the next entry: one of the two edited files is up and the other remains.
    return std::ranges::any_of(t.changing_requests(), [](const auto& r) { return request_kind(r) == "upload"; });
  };
  const std::vector<Case> cases = {
      {"baseline pass",
       [](TwoWayRunTest&, Client& c) {
         write_file(c.root / "a.txt", "alpha 2");
         write_file(c.root / "d/b.txt", "beta 2");
       },
       uploads, kStoppedInBaselineText, {.uploaded = 1}},
      {"new server files",
       [](TwoWayRunTest& t, Client&) {
         // The stop condition accepts whichever of the two arrives first, so the case does not
         // depend on the order of the downloads. The other file is left for the next run.
         t.server_add("n1.txt", "one");
         t.server_add("n2.txt", "two");
       },
       [](TwoWayRunTest&, Client& c) { return fs::exists(c.root / "n1.txt") || fs::exists(c.root / "n2.txt"); },
       kStoppedText, {.downloaded = 1}},
      // New files go up several at once, so the stop is the one asked before
      // the second of them is started (after one question per baseline entry).
      {"new local files",
       [](TwoWayRunTest&, Client& c) {
         write_file(c.root / "n1.txt", "one");
         write_file(c.root / "n2.txt", "two");
       },
       [stop = std::optional<StopCheck>()](TwoWayRunTest&, Client& c) mutable {
         // Made on first use, since it needs the client that the loop below creates, and then kept
         // so that its count goes on. kBase has 2 files, so it waits for 4 fingerprints and stops
         // at question 4: two for the baseline entries, one before the first new file and one
         // before the second.
         if (!stop) stop = stop_in_passes_at(c, kBase.size() + 2, kBase.size() + 2);
         return (*stop)();
       },
       kStoppedText, {.uploaded = 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets a new root and a new client. The client's database is new too, so the
    // repeated job id brings nothing over from the case before.
    use_new_root("Docs " + k.name);
    auto c = new_client();
    for (const auto& [path, content] : kBase) write_file(c->root / path, content);
    // The cursor of a run that went through to its end; the stopped run below must not replace it.
    const std::uint64_t recorded = run_ok(*c).cursor;
    k.change(*this, *c);
    service->clear_requests();
    auto stopped = run(*c, [&] { return k.stop_when(*this, *c); });
    EXPECT_EQ(error_of(stopped), k.text);
    auto conn = store::StoreConnection::open(c->database().string());
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_scalar<std::uint64_t>("SELECT cursor FROM sync_cursors WHERE job_id='job-1'").value_or(0),
              recorded)
        << "a stopped run leaves the cursor as it was";
    TwoWaySummary rest = run_ok(*c);
    rest.cursor = 0;
    // One file in each case: if the next run repeated what was done before the stop, the count
    // would be higher.
    EXPECT_EQ(rest, k.rest);
    EXPECT_EQ(read_tree(c->root), server_tree());
    service->clear_requests();
    const TwoWaySummary settled = run_ok(*c);
    EXPECT_EQ(settled.uploaded + settled.downloaded, 0u);
    EXPECT_TRUE(changing_requests().empty());
  }
}

// Two computers on one account: A's edits reach B after A's run and then
// B's; the same file edited on both ends in a conflict that keeps both.
TEST_F(TwoWayRunTest, TwoComputersOnOneAccount) {
  // No new root is made between the two, so both jobs are bound to the same one, each with its own
  // folder and database.
  auto a = new_client("job-a");
  auto b = new_client("job-b");
  write_file(a->root / "notes.txt", "v1");
  write_file(a->root / "d/plan.txt", "plan");
  EXPECT_EQ(run_ok(*a).uploaded, 2u);
  EXPECT_EQ(run_ok(*b).downloaded, 2u);
  EXPECT_EQ(read_tree(b->root), read_tree(a->root));

  write_file(a->root / "notes.txt", "v2 from A");
  fs::remove(b->root / "d/plan.txt");  // B deletes, and approves the deletion
  write_file(b->root / "b-only.txt", "from B");
  // A goes first, so that its new version is on the server when B runs. B then downloads it,
  // uploads b-only.txt and asks about the missing d/plan.txt before it deletes anything on the
  // server.
  run_ok(*a);
  EXPECT_EQ(run_ok(*b).conflicts, 1u);
  approve_deletions(*b);
  const TwoWaySummary b_run = run_ok(*b);
  EXPECT_EQ(b_run.deleted, 1u);
  EXPECT_EQ(read_tree(b->root), (Tree{{"b-only.txt", "from B"}, {"notes.txt", "v2 from A"}}));
  // This run also brings b-only.txt to A, which the comparison of the two folders below relies on.
  EXPECT_EQ(run_ok(*a).deleted, 0u);  // A has not approved B's deletion on its side yet
  approve_deletions(*a);
  EXPECT_EQ(run_ok(*a).deleted, 1u);
  EXPECT_EQ(read_tree(a->root), read_tree(b->root));

  write_file(a->root / "notes.txt", "A's edit");
  write_file(b->root / "notes.txt", "B's edit");
  // The order decides where the conflict shows: A's edit reaches the server first, so B is the one
  // that finds both sides changed.
  run_ok(*a);
  EXPECT_EQ(run_ok(*b).conflicts, 1u);
  EXPECT_EQ(read_file(b->root / "notes.txt"), "B's edit");
  resolve(*b, "notes.txt", "both");
  // The server's version, which is A's, takes the plain name, and B's edit goes beside it under
  // the copy name.
  const Tree both = {{"b-only.txt", "from B"},
                     {"notes.txt", "A's edit"},
                     {copy_name("notes.txt", "B's edit"), "B's edit"}};
  EXPECT_EQ(run_ok(*b).conflicts, 0u);
  EXPECT_EQ(server_tree(), both);  // the copy kept aside is up when the run ends
  // A had no conflict of its own and gets the copy as an ordinary new server file, so its folder
  // ends up the same as B's.
  run_ok(*a);
  EXPECT_EQ(read_tree(b->root), both);
  EXPECT_EQ(read_tree(a->root), both);
  EXPECT_EQ(server_tree(), both);
}

}  // namespace
}  // namespace tervox::two_way_run
