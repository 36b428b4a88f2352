// A paused two-way run holds no write lock on the index: the stop check
// waits for as long as the queue is paused, and the user's answers sent
// meanwhile (a deletion approval, a conflict resolution) must be written at
// once, not fail after the store's busy wait with "database is locked".

#include <chrono>

#include "run_fixture.h"

namespace tervox::two_way_run {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Where the run is when the user answers: in the fingerprint pass, or before
// an entry of one of the three decision passes.
enum class Pass { Fingerprints, Baseline, NewRemote, NewLocal };

const Tree kPausedTree = {
    {"c.txt", "agreed"}, {"x.txt", "to be deleted"}, {"p1.txt", "one"}, {"p2.txt", "two"}, {"p3.txt", "three"}};

// Every pass of the paused run leaves writes for the store: files hashed anew
// (c.txt edited, n1/n2 new), agreed files whose stamps changed (p1 to p3
// touched), new server files equal to new local ones (s1, s2, recorded without
// a transfer) and a new local file (z) after them.
void arrange_every_pass(TwoWayRunTest& t, Client& c) {
  write_file(c.root / "n1.txt", "new one");
  write_file(c.root / "n2.txt", "new two");
  for (const char* name : {"p1.txt", "p2.txt", "p3.txt"}) {
    fs::last_write_time(c.root / name, fs::last_write_time(c.root / name) + std::chrono::hours(1));
  }
  for (const char* name : {"s1.txt", "s2.txt"}) {
    write_file(c.root / name, std::string("same ") + name);
    t.server_add(name, std::string("same ") + name);
  }
  write_file(c.root / "z.txt", "last new local");
}

TEST_F(TwoWayRunTest, AnswersSentWhileARunIsPausedAreWrittenAtOnce) {
  const std::size_t baseline_entries = kPausedTree.size();
  const std::size_t new_remote = 2;  // s1, s2
  for (const Pass pass : {Pass::Fingerprints, Pass::Baseline, Pass::NewRemote, Pass::NewLocal}) {
    SCOPED_TRACE("paused in pass " + std::to_string(static_cast<int>(pass)));
    use_new_root("Paused " + std::to_string(static_cast<int>(pass)));
    auto c = new_client();
    for (const auto& [path, content] : kPausedTree) write_file(c->root / path, content);
    run_ok(*c);
    // A conflict and a deletion request wait for the user.
    write_file(c->root / "c.txt", "mine");
    server_write("c.txt", "theirs");
    fs::remove(c->root / "x.txt");
    ASSERT_EQ(run_ok(*c).conflicts, 2u);
    auto pending = two_way::list_pending(c->database(), c->job.id);
    ASSERT_TRUE(pending && pending->size() == 2 && (*pending)[1].deletion_fingerprint);
    const std::string fingerprint = *(*pending)[1].deletion_fingerprint;
    arrange_every_pass(*this, *c);

    // The stop check stands for the pause: the user answers while the run
    // waits in it, at every check of the chosen pass.
    bool fingerprinting = false, decided = false;
    std::size_t decision_checks = 0;
    std::vector<std::string> failures;
    int answered = 0;
    const auto in_pass = [&] {
      if (fingerprinting) return pass == Pass::Fingerprints;
      if (!decided) return false;
      const std::size_t k = decision_checks;  // 1-based check of the decision passes
      if (k <= baseline_entries) return pass == Pass::Baseline;
      if (k <= baseline_entries + new_remote) return pass == Pass::NewRemote;
      return pass == Pass::NewLocal;
    };
    const StopCheck stop = [&] {
      if (decided) ++decision_checks;
      if (!in_pass() || !failures.empty()) return false;
      // Each answer while its question is still open (the run may carry an
      // answered one out in the same pass).
      const auto open =
          two_way::list_pending(c->database(), c->job.id).value_or(std::vector<two_way::SyncConflictItem>{});
      const auto is_open = [&](const char* path) {
        return std::ranges::any_of(open, [&](const auto& item) { return item.path == path; });
      };
      if (auto r = is_open("x.txt") ? two_way::approve_deletion(c->database(), c->job.id, "x.txt", fingerprint, true)
                                    : std::expected<void, two_way::TwoWayError>();
          !r) {
        failures.push_back("approval: " + r.error().text());
      }
      if (auto r = is_open("c.txt") ? two_way::resolve_conflict(c->database(), c->job.id, "c.txt", "local")
                                    : std::expected<void, two_way::TwoWayError>();
          !r) {
        failures.push_back("resolution: " + r.error().text());
      }
      ++answered;
      return false;
    };
    const TwoWayProgress progress = [&](std::uint64_t done, std::uint64_t total, std::string_view path) {
      fingerprinting = total > 0 && !path.empty();
      if (total > 0 && done == total && path.empty()) decided = true;
    };
    auto paused = two_way_run(c->database(), c->job, service->https_url(), session.session_text(), std::nullopt,
                              c->state_root(), stop, progress, settings());
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_GT(answered, 0) << "the run never waited in that pass";
    EXPECT_THAT(failures, ::testing::IsEmpty());

    // By the end of the next run both answers are carried out.
    run_ok(*c);
    const Tree server = server_tree();
    EXPECT_EQ(server.count("x.txt"), 0u);
    EXPECT_EQ(server.at("c.txt"), "mine");
    EXPECT_EQ(server, read_tree(c->root));
    EXPECT_THAT(two_way::list_pending(c->database(), c->job.id).value_or(std::vector<two_way::SyncConflictItem>{{}}),
                ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace tervox::two_way_run
