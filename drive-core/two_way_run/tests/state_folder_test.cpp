// The job state folder keeps only what a later step still needs: a settled
// conflict takes its server copy along, a download leaves no raw file or
// receipt, and what interrupted transfers left is swept once nothing waits
// for it.

#include "run_fixture.h"

namespace tervox::two_way_run {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The names in the job state folder, and those of them holding `bytes`.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}
std::vector<std::string> holding(const fs::path& folder, const std::string& bytes) {
  std::vector<std::string> names;
  for (const std::string& name : names_in(folder)) {
    if (read_file(folder / name).find(bytes) != std::string::npos) names.push_back(name);
  }
  return names;
}

const std::string kTheirBytes = "the other computer's version, plaintext no state file may keep";

// Each answer to a conflict of an encrypted job: once it is carried out, the
// state folder holds no copy of the server version (neither its plaintext
// nor a raw download) and no receipt.
TEST_F(TwoWayRunTest, ASettledConflictLeavesNoCopyOfTheServerVersion) {
  for (const std::string answer : {"local", "remote", "both"}) {
    SCOPED_TRACE(answer);
    use_new_root("Encrypted " + answer);
    auto a = new_client("job-a-" + answer, store::EncryptionMode::Encrypted);
    auto b = new_client("job-b-" + answer, store::EncryptionMode::Encrypted);
    write_file(a->root / "a.txt", "agreed");
    run_ok(*a);
    run_ok(*b);
    write_file(a->root / "a.txt", kTheirBytes);
    run_ok(*a);
    write_file(b->root / "a.txt", "mine");
    ASSERT_EQ(run_ok(*b).conflicts, 1u);
    const fs::path state = job_state(*b);
    ASSERT_THAT(holding(state, kTheirBytes), ::testing::SizeIs(1)) << "the open conflict keeps its server copy";

    resolve(*b, "a.txt", answer);
    run_ok(*b);
    EXPECT_THAT(holding(state, kTheirBytes), ::testing::IsEmpty());
    for (const std::string& name : names_in(state)) {
      EXPECT_FALSE(name.starts_with("conflict-") || name.ends_with(".raw") || name.ends_with("receipt.json")) << name;
    }
  }
}

// Leftovers of interrupted transfers: temporaries go at the start of a run;
// a download's resume and an upload's staging copy stay while a run stops
// before it has decided everything, and go after one that went through all
// its passes. The journal's backups and unknown names stay.
TEST_F(TwoWayRunTest, LeftoversGoOnceNothingWaitsForThem) {
  auto c = new_client();
  write_file(c->root / "a.txt", "alpha");
  write_file(c->root / "b.txt", "beta");
  run_ok(*c);
  const fs::path state = job_state(*c);
  const std::string copy = "download-" + H("left by a crash");
  const std::string staging = H("an upload of an earlier run") + ".upload";
  const std::vector<std::string> temporaries = {copy,
                                                copy + ".raw",
                                                copy + ".raw.tervox-receipt.json",
                                                copy + ".decrypt.tmp",
                                                "conflict-" + H("settled"),
                                                staging + ".tmp",
                                                staging + ".new",
                                                staging + ".verify",
                                                staging + ".tervox.tmp",
                                                staging + ".decrypt.tmp"};
  const std::vector<std::string> resumes = {copy + ".raw.part", copy + ".raw.part.json", copy + ".raw.part.new",
                                            staging};
  const std::vector<std::string> kept = {new_random_id() + "-" + H("a.txt"), "move-backup-" + new_random_id(),
                                         "move-backup-" + new_random_id() + ".json", "download-note.txt"};
  for (const auto* group : {&temporaries, &resumes, &kept}) {
    for (const std::string& name : *group) write_file(state / name, "left " + name);
  }

  write_file(c->root / "a.txt", "alpha 2");
  write_file(c->root / "b.txt", "beta 2");
  service->clear_requests();
  auto stopped = run(*c, [&] { return !changing_requests().empty(); });  // stops after one upload
  ASSERT_EQ(error_of(stopped), kStoppedInBaselineText);
  std::vector<std::string> left = resumes;
  left.insert(left.end(), kept.begin(), kept.end());
  std::ranges::sort(left);
  EXPECT_EQ(names_in(state), left);

  run_ok(*c);
  std::vector<std::string> remain = kept;
  std::ranges::sort(remain);
  EXPECT_EQ(names_in(state), remain);
}

}  // namespace
}  // namespace tervox::two_way_run
