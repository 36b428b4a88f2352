// Files that cannot be synced stay out of a run, each shown by name among
// the job's pending items, while the rest of the job syncs; once the user
// renames or moves what is in the way, the job converges.

#include <sys/stat.h>

#include "run_fixture.h"
#include "tervox/foundation/unicode.h"

namespace tervox::two_way_run {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::vector<std::string> pending_paths(const Client& c) {
  std::vector<std::string> paths;
  for (const auto& item :
       two_way::list_pending(c.database(), c.job.id).value_or(std::vector<two_way::SyncConflictItem>{}))
    paths.push_back(item.path);
  return paths;
}
// The reason shown for `path`, empty when it is not pending.
std::string reason_for(const Client& c, const std::string& path) {
  for (const auto& item :
       two_way::list_pending(c.database(), c.job.id).value_or(std::vector<two_way::SyncConflictItem>{})) {
    if (item.path == path) return item.reason;
  }
  return {};
}

// The fingerprint and answer of the row of `path` ("" for none), as stored.
std::pair<std::string, std::string> stored_row(const Client& c, const std::string& path) {
  auto conn = store::StoreConnection::open(c.database().string());
  EXPECT_TRUE(conn);
  if (!conn) return {};
  auto row = conn->query_optional<std::string>(
      "SELECT fingerprint || '|' || ifnull(resolution,'') FROM two_way_conflicts WHERE job_id=?1 AND path=?2", c.job.id,
      path);
  EXPECT_TRUE(row && *row) << path;
  if (!row || !*row) return {};
  const std::string text = **row;
  const auto bar = text.find('|');
  return {text.substr(0, bar), text.substr(bar + 1)};
}

// Stores a blocked row of `path` answered "local", as an earlier version
// stored it: with `fingerprint` and `reason`.
void store_answered_row(const Client& c, const std::string& path, const std::string& fingerprint,
                        const std::string& reason) {
  auto conn = store::StoreConnection::open(c.database().string());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(two_way::two_way_schema(*conn));
  ASSERT_TRUE(
      conn->execute("INSERT INTO two_way_conflicts(job_id,path,fingerprint,reason,remote_copy,resolution) "
                    "VALUES(?1,?2,?3,?4,NULL,'local')",
                    c.job.id, path, fingerprint, reason));
}

// Names with direction controls: an override, each isolate (U+2066-U+2068
// left open, U+2069 closing nothing) and a right-to-left mark.
const std::vector<std::string> kBidiNames = {"Счёт\u202Efdp.exe", "x\u2066y.txt", "x\u2067y.txt",
                                             "x\u2068y.txt",      "x\u2069y.txt", "a\u200Fb.txt"};

Tree hundred_files() {
  Tree t;
  for (int i = 0; i < 99; ++i) t["docs/f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
  t["Report.txt"] = "the report";
  return t;
}

// A folder of 100 good files, one name that Windows devices refuse and one
// case twin of a good file: the 100 go up, the two are shown by name and
// sent nowhere, in every run, until they are renamed.
TEST_F(TwoWayRunTest, OneBadNameAndOneCaseTwinDoNotStopAHundredGoodFiles) {
  auto c = new_client();
  const Tree good = hundred_files();
  for (const auto& [path, content] : good) write_file(c->root / path, content);
  write_file(c->root / "Notes: 2024.txt", "colon in the name");
  write_file(c->root / "report.txt", "a second report");

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("run " + std::to_string(pass + 1));
    const TwoWaySummary summary = run_ok(*c);
    EXPECT_EQ(summary.uploaded, pass == 0 ? good.size() : 0u);
    EXPECT_EQ(summary.conflicts, 2u);
    EXPECT_EQ(server_tree(), good);
    EXPECT_EQ(pending_paths(*c), (std::vector<std::string>{"Notes: 2024.txt", "report.txt"}));
    EXPECT_EQ(reason_for(*c, "Notes: 2024.txt"), two_way::invalid_name_text("Notes: 2024.txt"));
    EXPECT_EQ(reason_for(*c, "report.txt"), two_way::case_twins_text("report.txt", "Report.txt"));
  }

  fs::rename(c->root / "Notes: 2024.txt", c->root / "Notes 2024.txt");
  fs::rename(c->root / "report.txt", c->root / "report (2).txt");
  const TwoWaySummary renamed = run_ok(*c);
  EXPECT_EQ(renamed.uploaded, 2u);
  EXPECT_EQ(renamed.conflicts, 0u);
  EXPECT_THAT(pending_paths(*c), ::testing::IsEmpty());
  EXPECT_EQ(server_tree(), read_tree(c->root));
  EXPECT_EQ(run_ok(*c), (TwoWaySummary{.cursor = server_state().cursor}));
}

// The same name from two computers, spelled differently: neither is
// downloaded beside the other nor sent up, so the service never holds both;
// once one is renamed, both sides hold both files.
TEST_F(TwoWayRunTest, CaseTwinsFromTwoComputersMeetNowhere) {
  auto a = new_client("job-a");
  auto b = new_client("job-b");
  write_file(a->root / "a.txt", "from A");
  write_file(a->root / "other.txt", "other");
  run_ok(*a);
  write_file(b->root / "A.txt", "from B");
  for (int pass = 0; pass < 2; ++pass) {
    const TwoWaySummary summary = run_ok(*b);
    EXPECT_EQ(summary.downloaded, pass == 0 ? 1u : 0u);  // other.txt
    EXPECT_EQ(summary.uploaded, 0u);
    EXPECT_EQ(read_tree(b->root), (Tree{{"A.txt", "from B"}, {"other.txt", "other"}}));
    EXPECT_EQ(server_tree(), (Tree{{"a.txt", "from A"}, {"other.txt", "other"}}));
    EXPECT_EQ(pending_paths(*b), (std::vector<std::string>{"A.txt", "a.txt"}));
  }
  fs::rename(b->root / "A.txt", b->root / "A from B.txt");
  run_ok(*b);
  run_ok(*a);
  const Tree both = {{"A from B.txt", "from B"}, {"a.txt", "from A"}, {"other.txt", "other"}};
  EXPECT_EQ(read_tree(b->root), both);
  EXPECT_EQ(read_tree(a->root), both);
  EXPECT_EQ(server_tree(), both);
  EXPECT_THAT(pending_paths(*b), ::testing::IsEmpty());
}

// Two names equal without case already on the service (left by another
// client): the first spelling syncs, the other is shown; the job is not
// refused as a whole.
TEST_F(TwoWayRunTest, CaseTwinsOnTheServiceLeaveOnlyTheOtherOut) {
  server_add("Dup.txt", "one");
  server_add("dup.txt", "two");
  server_add("plain.txt", "plain");
  auto c = new_client();
  const TwoWaySummary summary = run_ok(*c);
  EXPECT_EQ(summary.downloaded, 2u);
  EXPECT_EQ(summary.conflicts, 1u);
  EXPECT_EQ(read_tree(c->root), (Tree{{"Dup.txt", "one"}, {"plain.txt", "plain"}}));
  EXPECT_EQ(pending_paths(*c), std::vector<std::string>{"dup.txt"});
  EXPECT_EQ(run_ok(*c).downloaded, 0u);
}

// A name changed only in letter case by an editor that saves by replace (a
// new file, new content, the old one deleted): one change and rename of the
// file, no deletion question, one name on each side.
TEST_F(TwoWayRunTest, ACaseOnlyRenameThroughANewFileRenamesTheServerFile) {
  auto c = new_client();
  write_file(c->root / "Report.txt", "draft");
  write_file(c->root / "other.txt", "other");
  run_ok(*c);
  const std::string id = server_id("Report.txt");
  fs::remove(c->root / "Report.txt");
  write_file(c->root / "report.txt", "final");
  service->clear_requests();
  const TwoWaySummary summary = run_ok(*c);
  EXPECT_EQ(summary.moved, 1u);
  EXPECT_EQ(summary.uploaded, 1u);
  EXPECT_EQ(summary.conflicts, 0u);
  EXPECT_EQ(server_tree(), (Tree{{"other.txt", "other"}, {"report.txt", "final"}}));
  EXPECT_EQ(server_id("report.txt"), id);
  EXPECT_THAT(pending_paths(*c), ::testing::IsEmpty());
  EXPECT_EQ(run_ok(*c), (TwoWaySummary{.cursor = server_state().cursor}));
}

// Server files this computer cannot take at their place, and local names it
// cannot send: each shown by name, both sides kept as they are, the rest of
// the job synced; once the obstacle is gone, the file comes in.
TEST_F(TwoWayRunTest, FilesThatCannotBeSyncedHereAreShownAndTheRestGoesOn) {
  std::string long_path;
  for (int i = 0; i < 25; ++i) long_path += std::string(200, static_cast<char>('a' + i % 26)) + "/";
  long_path += "deep.txt";
  struct Case {
    std::string name;
    std::string path;  // the file left out
    std::function<void(TwoWayRunTest&, Client&)> arrange;
    std::function<std::string()> reason;
    std::function<void(Client&)> clear;  // what the user does about it
  };
  const std::vector<Case> cases = {
      {"a server file where a local folder is", "d",
       [](TwoWayRunTest& t, Client& c) {
         write_file(c.root / "d/inside.txt", "local");
         t.server_add("d", "server file");
       },
       [] { return two_way::folder_in_the_way_text("d"); },
       [](Client& c) { fs::rename(c.root / "d", c.root / "d-local"); }},
      {"a server file below a local file", "f.txt/child",
       [](TwoWayRunTest& t, Client& c) {
         write_file(c.root / "f.txt", "local file");
         t.server_add("f.txt/child", "server file");
       },
       [] { return two_way::file_in_the_way_text("f.txt/child", "f.txt"); },
       [](Client& c) { fs::rename(c.root / "f.txt", c.root / "f-local.txt"); }},
      {"a server file at a FIFO", "pipe",
       [](TwoWayRunTest& t, Client& c) {
         ASSERT_EQ(::mkfifo((c.root / "pipe").c_str(), 0600), 0);
         t.server_add("pipe", "server file");
       },
       [] { return two_way::special_file_in_the_way_text("pipe"); }, [](Client& c) { fs::remove(c.root / "pipe"); }},
      {"a server path longer than the file system holds", long_path,
       [&](TwoWayRunTest& t, Client&) { t.server_add(long_path, "deep"); },
       [&] { return two_way::too_long_text(long_path); }, nullptr},
      {"a server name Windows devices refuse", "what?.txt",
       [](TwoWayRunTest& t, Client&) { t.server_add("what?.txt", "question"); },
       [] { return two_way::invalid_name_text("what?.txt"); }, nullptr},
      {"a local name that is not UTF-8", "bad\xEF\xBF\xBD.txt",
       [](TwoWayRunTest&, Client& c) { write_file(c.root / "bad\xff.txt", "latin-1"); },
       [] { return two_way::not_utf8_text("bad\xEF\xBF\xBD.txt"); },
       [](Client& c) { fs::rename(c.root / "bad\xff.txt", c.root / "bad.txt"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    use_new_root("Blocked " + k.name.substr(0, 20));
    auto c = new_client();
    k.arrange(*this, *c);
    server_add("fine.txt", "fine");
    write_file(c->root / "mine.txt", "mine");
    const Tree local_before = read_tree(c->root);
    for (int pass = 0; pass < 2; ++pass) {
      const auto summary = run(*c);
      ASSERT_TRUE(summary) << summary.error();
      EXPECT_EQ(summary->conflicts, 1u);
      EXPECT_EQ(pending_paths(*c), std::vector<std::string>{k.path});
      EXPECT_EQ(reason_for(*c, k.path), k.reason());
    }
    Tree expected_local = local_before;
    expected_local["fine.txt"] = "fine";
    EXPECT_EQ(read_tree(c->root), expected_local);
    EXPECT_EQ(server_tree().count("mine.txt"), 1u);
    if (!k.clear) continue;
    k.clear(*c);
    const TwoWaySummary cleared = run_ok(*c);
    EXPECT_EQ(cleared.conflicts, 0u);
    EXPECT_THAT(pending_paths(*c), ::testing::IsEmpty());
    EXPECT_EQ(read_tree(c->root), server_tree());
  }
}

// A left-out name with direction controls is shown isolated inside its «»,
// the rest of the reason literal, in a name Windows devices refuse and in
// case twins alike; the row's fingerprint is made from the reason with the
// name as it is, as rows were stored before names were isolated, so an
// answer stored then still belongs to its row. Once renamed, the row goes.
TEST_F(TwoWayRunTest, ANameWithDirectionControlsIsShownIsolatedUnderItsFormerFingerprint) {
  for (const std::string& name : kBidiNames) {
    SCOPED_TRACE(name);
    const std::string isolated = bidi_isolated(name);
    ASSERT_NE(isolated, name);
    use_new_root("Bidi " + new_random_id().substr(0, 8));
    auto c = new_client();
    const std::string refused = "q?" + name;  // '?' is refused on other devices
    server_add(refused, "refused");
    write_file(c->root / ("A" + name), "first twin");
    write_file(c->root / ("a" + name), "second twin");
    const std::string invalid_shown = "Недопустимый путь синхронизации «" + bidi_isolated(refused) +
                                      "»: такое имя недопустимо на других устройствах; переименуйте файл";
    const std::string invalid_before = "Недопустимый путь синхронизации «" + refused +
                                       "»: такое имя недопустимо на других устройствах; переименуйте файл";
    const std::string twins_shown = "Имена файлов совпадают без учёта регистра: «" + bidi_isolated("a" + name) +
                                    "» и «" + bidi_isolated("A" + name) + "»; переименуйте один из них";
    const std::string twins_before =
        "Имена файлов совпадают без учёта регистра: «a" + name + "» и «A" + name + "»; переименуйте один из них";
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE("run " + std::to_string(pass + 1));
      EXPECT_EQ(run_ok(*c).conflicts, 2u);
      EXPECT_EQ(reason_for(*c, refused), invalid_shown);
      EXPECT_EQ(reason_for(*c, "a" + name), twins_shown);
      EXPECT_EQ(stored_row(*c, refused).first, two_way::operation_id_hash("blocked|" + invalid_before));
      EXPECT_EQ(stored_row(*c, "a" + name).first, two_way::operation_id_hash("blocked|" + twins_before));
    }
    fs::rename(c->root / ("a" + name), c->root / ("b" + name));
    EXPECT_EQ(run_ok(*c).conflicts, 1u);
    EXPECT_EQ(pending_paths(*c), std::vector<std::string>{refused});
  }
}

// A row stored before names were isolated (the reason with the name as it
// is, its fingerprint made from that reason) keeps its fingerprint and its
// answer, and is shown with the name isolated from the next run on.
TEST_F(TwoWayRunTest, ARowStoredWithTheNameAsItIsKeepsItsAnswerAndIsShownIsolated) {
  for (const std::string& name : kBidiNames) {
    SCOPED_TRACE(name);
    use_new_root("Stored " + new_random_id().substr(0, 8));
    auto c = new_client();
    const std::string refused = "q?" + name;
    server_add(refused, "refused");
    const std::string before = "Недопустимый путь синхронизации «" + refused +
                               "»: такое имя недопустимо на других устройствах; переименуйте файл";
    const std::string fingerprint = two_way::operation_id_hash("blocked|" + before);
    ASSERT_NO_FATAL_FAILURE(store_answered_row(*c, refused, fingerprint, before));
    EXPECT_EQ(run_ok(*c).conflicts, 1u);
    EXPECT_EQ(stored_row(*c, refused), (std::pair<std::string, std::string>{fingerprint, "local"}));
    EXPECT_EQ(reason_for(*c, refused), "Недопустимый путь синхронизации «" + bidi_isolated(refused) +
                                           "»: такое имя недопустимо на других устройствах; переименуйте файл");
  }
}

// A left-out file in a folder whose name holds a direction control: its
// reason shows each component of the path isolated on its own, so that the
// file's name keeps its order after the folder's («сканы» + U+202E +
// «cod.exe/новогод?.txt» isolated as one value read «сканыtxt.?договон/exe.doc»).
// The fingerprint is still made from the reason with the path as it is, so a
// row stored before, with the path as it is or isolated as one value, keeps
// its fingerprint and its answer and is shown in the new form from the next
// run on.
TEST_F(TwoWayRunTest, APathInAFolderWithDirectionControlsIsShownComponentByComponentUnderItsFormerFingerprint) {
  const std::string folder = "сканы\u202Ecod.exe";
  const std::string refused = folder + "/новогод?.txt";  // '?' is refused on other devices
  const auto reason = [](const std::string& quoted) {
    return "Недопустимый путь синхронизации «" + quoted +
           "»: такое имя недопустимо на других устройствах; переименуйте файл";
  };
  const std::string shown = reason("\u2068сканы\u202Ecod.exe\u2069/новогод?.txt");
  const std::string fingerprint = two_way::operation_id_hash("blocked|" + reason(refused));
  // No row yet, and rows as they were stored before: with the path as it is,
  // and isolated as one value.
  const std::optional<std::string> earlier[] = {std::nullopt, reason(refused), reason("\u2068" + refused + "\u2069")};
  for (const auto& stored : earlier) {
    SCOPED_TRACE(stored.value_or("no row"));
    use_new_root("Path " + new_random_id().substr(0, 8));
    auto c = new_client();
    server_add(refused, "refused");
    write_file(c->root / folder / "a.txt", "synced");
    if (stored) {
      ASSERT_NO_FATAL_FAILURE(store_answered_row(*c, refused, fingerprint, *stored));
    }
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE("run " + std::to_string(pass + 1));
      EXPECT_EQ(run_ok(*c).conflicts, 1u);
      EXPECT_EQ(reason_for(*c, refused), shown);
      EXPECT_EQ(stored_row(*c, refused), (std::pair<std::string, std::string>{fingerprint, stored ? "local" : ""}));
    }
    EXPECT_EQ(read_tree(c->root), (Tree{{folder + "/a.txt", "synced"}}));
  }
}

}  // namespace
}  // namespace tervox::two_way_run
