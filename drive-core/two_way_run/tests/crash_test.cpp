// Two-way runs killed (SIGKILL) in a child process at chosen steps, against
// the service double that this process serves; the next run, in this
// process, must finish what the killed one left, lose no file and leave
// nothing behind in the job state folder.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "run_fixture.h"
#include "tervox/two_way/upload.h"

extern char** environ;

namespace tervox::two_way_run {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct ChildEnd {
  bool killed = false;
  int exit_code = -1;
};

class CrashRunTest : public TwoWayRunTest {
 protected:
  // One run of `c`'s job in a child with the kill rules `rules` ("NAME=value").
  ChildEnd run_in_child(const Client& c, const std::vector<std::string>& rules) {
    std::vector<std::string> env{"TERVOX_TEST_SESSION=" + session.session_text()};
    if (c.key) env.push_back("TERVOX_TEST_KEY=" + hex_lower(std::span<const unsigned char>(c.key->data(), 32)));
    env.insert(env.end(), rules.begin(), rules.end());
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TERVOX_")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string db = c.database().string(), url = service->https_url(), ca_file = ca(),
                      state = c.state_root().string();
    const char* argv[] = {TERVOX_CRASH_CHILD, db.c_str(),    c.job.id.c_str(), url.c_str(),
                          ca_file.c_str(),    state.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, TERVOX_CRASH_CHILD, nullptr, nullptr, const_cast<char* const*>(argv), envp.data()) != 0) {
      ADD_FAILURE() << "no child";
      return {};
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
      return {true, -1};
    }
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  // What the journal rows' staged files hold.
  std::vector<std::string> staged_contents(const Client& c) {
    std::vector<std::string> contents;
    auto conn = store::StoreConnection::open(c.database().string());
    if (!conn) return contents;
    auto read = conn->query_each("SELECT stage FROM two_way_journal WHERE stage IS NOT NULL",
                                 [&](const store::Statement& row) -> std::expected<void, store::StoreError> {
                                   auto stage = row.column<std::string>(0);
                                   if (stage && fs::exists(*stage)) contents.push_back(read_file(*stage));
                                   return {};
                                 });
    EXPECT_TRUE(read);
    return contents;
  }

  std::int64_t journal_rows(const Client& c) {
    auto conn = store::StoreConnection::open(c.database().string());
    return conn ? conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM two_way_journal").value_or(-1) : -1;
  }
};

// One kind of change a run applies here, made anew on the service for each
// kill: it gives the local tree the run must reach.
struct ApplyKind {
  std::string name;
  std::function<Tree(CrashRunTest&, const Tree& before, int round)> arrange;
  friend void PrintTo(const ApplyKind& k, std::ostream* os) { *os << k.name; }
};

class CrashedApplies : public CrashRunTest, public ::testing::WithParamInterface<ApplyKind> {};

// Each kind of apply, killed before each of its steps in turn (counted from
// the end of the download it places, the removal of its receipt, so that
// every kill lands in the apply) until the apply is through: no file is half
// written, none is lost (each is in the folder or staged by a journal row),
// and the next run finishes what the kill left without a conflict and with
// nothing left behind.
TEST_P(CrashedApplies, KilledAtEachStepAndFinishedByTheNextRun) {
  auto c = new_client();
  write_file(c->root / "a.txt", "alpha");
  write_file(c->root / "b.txt", "beta");
  write_file(c->root / "x.txt", "ex");
  write_file(c->root / "y.txt", "why");
  run_ok(*c);
  int kills = 0, rows_left = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("killed before step " + std::to_string(k));
    const Tree before = read_tree(c->root);
    const Tree after = GetParam().arrange(*this, before, k);
    const ChildEnd end =
        run_in_child(*c, {"TERVOX_COUNT_AFTER=.tervox-receipt.json", "TERVOX_KILL_AT_STEP=" + std::to_string(k)});
    const Tree left = read_tree(c->root);
    const bool row = journal_rows(*c) > 0;
    if (!end.killed) {
      EXPECT_EQ(end.exit_code, 0) << "the run failed on its own";
      EXPECT_EQ(left, after);
      break;
    }
    for (const auto& [path, content] : left) {
      const bool as_before = before.contains(path) && before.at(path) == content;
      const bool as_after = after.contains(path) && after.at(path) == content;
      EXPECT_TRUE(as_before || as_after) << path << " holds neither its old nor its new content";
    }
    const std::vector<std::string> staged = staged_contents(*c);
    for (const auto& [path, content] : after) {
      if (std::ranges::none_of(before, [&](const auto& f) { return f.second == content; })) continue;
      EXPECT_TRUE(std::ranges::any_of(left, [&](const auto& f) { return f.second == content; }) ||
                  std::ranges::find(staged, content) != staged.end())
          << "\"" << content << "\" is lost";
    }
    if (left == after && !row) break;  // the apply is through: later kills land after it
    ++kills;
    rows_left += row;
    const TwoWaySummary next = run_ok(*c);
    EXPECT_EQ(next.conflicts, 0u);
    EXPECT_EQ(read_tree(c->root), after);
    EXPECT_EQ(server_tree(), after);
    EXPECT_EQ(journal_rows(*c), 0);
    EXPECT_THAT(transfer_copies(*c), ::testing::IsEmpty());
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(kills, 3) << "the apply takes more steps than this";
  EXPECT_GT(rows_left, 0) << "no kill left an apply to finish";
  EXPECT_EQ(server_tree(), read_tree(c->root));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashedApplies,
                         ::testing::Values(ApplyKind{"ServerMove",
                                                     [](CrashRunTest& t, const Tree& before, int round) {
                                                       Tree after = before;
                                                       const auto from = std::ranges::find_if(
                                                           after, [](const auto& f) { return f.second == "alpha"; });
                                                       const std::string to = "m" + std::to_string(round) + "/a.txt";
                                                       t.server_move(from->first, to);
                                                       after.erase(from);
                                                       after[to] = "alpha";
                                                       return after;
                                                     }},
                                           ApplyKind{"ServerEdit",
                                                     [](CrashRunTest& t, const Tree& before, int round) {
                                                       Tree after = before;
                                                       after["b.txt"] = "beta " + std::to_string(round);
                                                       t.server_write("b.txt", after["b.txt"]);
                                                       return after;
                                                     }},
                                           ApplyKind{"NewServerFile",
                                                     [](CrashRunTest& t, const Tree& before, int round) {
                                                       Tree after = before;
                                                       const std::string path =
                                                           "new/n" + std::to_string(round) + ".txt";
                                                       after[path] = "new " + std::to_string(round);
                                                       t.server_add(path, after[path]);
                                                       return after;
                                                     }},
                                           ApplyKind{"NamesSwappedOnServer",
                                                     [](CrashRunTest& t, const Tree& before, int) {
                                                       t.server_move("x.txt", "swap.tmp");
                                                       t.server_move("y.txt", "x.txt");
                                                       t.server_move("swap.tmp", "y.txt");
                                                       Tree after = before;
                                                       std::swap(after["x.txt"], after["y.txt"]);
                                                       return after;
                                                     }}),
                         [](const auto& info) { return info.param.name; });

// A kill between the service's acceptance of an upload and the removal of its
// staging copy: the next run records the accepted version without sending it
// again, and the copy is gone once that run has gone through its passes. (A
// small plain file is sent from memory, so the file is one too large for
// that.)
TEST_F(CrashRunTest, AStagingCopyLeftByAKillAfterTheUploadIsSwept) {
  auto c = new_client();
  const std::string content(two_way::kFastUploadLimit + 1, 'a');
  write_file(c->root / "a.txt", content);
  const ChildEnd end = run_in_child(*c, {"TERVOX_KILL_AT_UNLINK_OF=.upload"});
  ASSERT_TRUE(end.killed);
  EXPECT_EQ(server_tree(), (Tree{{"a.txt", content}}));
  auto staged = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(job_state(*c))) n += e.path().extension() == ".upload";
    return n;
  };
  ASSERT_EQ(staged(), 1);
  service->clear_requests();
  const TwoWaySummary next = run_ok(*c);
  EXPECT_EQ(next.uploaded, 0u);
  EXPECT_TRUE(changing_requests().empty());
  EXPECT_EQ(staged(), 0);
}

// A kill while an encrypted job's download is being decrypted: the
// decrypted temporary is plaintext in the state folder; the next run sweeps
// it, places the file, and keeps no copy of its bytes and no receipt.
TEST_F(CrashRunTest, AKillWhileDecryptingLeavesNoPlaintextBehind) {
  const std::string secret = "plaintext of an encrypted job that no state file may keep";
  auto a = new_client("job-a", store::EncryptionMode::Encrypted);
  auto b = new_client("job-b", store::EncryptionMode::Encrypted);
  write_file(a->root / "secret.txt", secret);
  run_ok(*a);
  const ChildEnd end = run_in_child(*b, {"TERVOX_KILL_AT_SYNC_OF=.decrypt.tmp"});
  ASSERT_TRUE(end.killed);
  const fs::path state = job_state(*b);
  const auto holding_secret = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(state)) {
      if (read_file(e.path()).find(secret) != std::string::npos) names.push_back(e.path().filename().string());
    }
    return names;
  };
  ASSERT_THAT(holding_secret(), ::testing::SizeIs(1)) << "the kill did not land in the decryption";

  run_ok(*b);
  EXPECT_EQ(read_file(b->root / "secret.txt"), secret);
  EXPECT_THAT(holding_secret(), ::testing::IsEmpty());
  for (const auto& e : fs::directory_iterator(state)) {
    EXPECT_FALSE(e.path().filename().string().ends_with("receipt.json")) << e.path();
  }
}

}  // namespace
}  // namespace tervox::two_way_run
