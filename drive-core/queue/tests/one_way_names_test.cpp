// Names a Windows computer of the same account cannot hold, through the
// queue against the service double: a mirror job leaves out each such file
// with a pending item of its own that names it, sends the rest, and a rename
// lets the file through; a two-way job of another computer of the account
// then takes exactly what the mirror sent and ends ready.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "queue_run.h"
#include "tervox/account/service.h"
#include "tervox/account/sign_in.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/ids.h"
#include "tervox/jobs/remote_roots.h"
#include "tervox/queue/commands.h"
#include "tervox/queue/queue_app.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way_commands/job_maintenance.h"

namespace tervox::queue {
namespace {

namespace fs = std::filesystem;
using app_state::testing::TestApp;
using testing::run_queue;

constexpr int kGoodFiles = 100;

// Relative path -> content of every file below `root`.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace(fs::relative(e.path(), root).string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

class OneWayNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service_ = std::move(*started);
    service_->add_account("names@example.test", "pw");
    svc_.base_url = service_->https_url();
    svc_.client_settings.extra_ca_file = service_->ca_file().string();
    for (TestApp* t : {&home_, &laptop_}) {
      auto signed_in = account::login(*t->secrets, svc_, {"names@example.test", secrets::SecretString("pw")});
      ASSERT_TRUE(signed_in) << signed_in.error();
    }
  }

  std::string status(TestApp& t, const std::string& job_id) {
    auto store = app_state::lock_store(*t.app);
    return (*store)->query_scalar<std::string>("SELECT status FROM sync_jobs WHERE id=?1", job_id).value_or("<none>");
  }
  std::string root_of(TestApp& t, const std::string& job_id) {
    auto store = app_state::lock_store(*t.app);
    return (*store)
        ->query_scalar<std::string>("SELECT remote_root_id FROM sync_jobs WHERE id=?1", job_id)
        .value_or("<none>");
  }
  std::vector<two_way::SyncConflictItem> pending(TestApp& t, const std::string& job_id) {
    auto items = two_way_commands::sync_conflicts(*t.app, job_id);
    EXPECT_TRUE(items) << items.error();
    return items.value_or(std::vector<two_way::SyncConflictItem>{});
  }

  std::unique_ptr<fake_service::FakeService> service_;
  account::AccountService svc_;
  TestApp home_;
  TestApp laptop_;
};

TEST_F(OneWayNamesTest, AMirrorLeavesOutWhatWindowsCannotHoldAndATwoWayComputerConverges) {
  const fs::path folder = home_.folder("Shared");
  for (int i = 1; i < kGoodFiles; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << "file " << i;
  // A case pair, and a name with ':', which Windows refuses.
  std::ofstream(folder / "Pair.txt") << "upper";
  std::ofstream(folder / "pair.txt") << "lower";
  std::ofstream(folder / "report:2026.txt") << "report";
  {
    auto store = app_state::lock_store(*home_.app);
    ASSERT_TRUE(store::upsert_job(
        **store, {"m", "local-device", folder.string(), "Shared-" + new_random_id(), "2026-01-01T00:00:00.000Z",
                  store::EncryptionMode::Plain, store::SyncMode::Mirror}));
  }
  const QueueApp home = make_queue_app(home_.app, home_.secrets, home_.runtime, svc_);

  run_queue(home, "m");
  EXPECT_EQ(service_->storage().objects().size(), static_cast<std::size_t>(kGoodFiles));
  // The spelling the walk met first keeps its name; the other is named.
  const auto items = pending(home_, "m");
  ASSERT_EQ(items.size(), 2u);
  const std::string left = items[0].path;
  const std::string kept = left == "pair.txt" ? "Pair.txt" : "pair.txt";
  EXPECT_EQ(items,
            (std::vector<two_way::SyncConflictItem>{
                {left, two_way::case_twins_text(left, kept), std::nullopt, std::nullopt},
                {"report:2026.txt", two_way::invalid_name_text("report:2026.txt"), std::nullopt, std::nullopt}}));
  EXPECT_EQ(status(home_, "m"), "conflict");

  // Another computer of the account takes the folder as a two-way job: it
  // gets what the mirror sent, one name of each, and nothing stays pending.
  const std::string root_id = root_of(home_, "m");
  service_->update_root(root_id, [](fake_service::RootInfo& r) { r.mode = "sync"; });
  const fs::path other = laptop_.folder("Shared");
  auto attached = jobs::attach_remote_root(*laptop_.app, *laptop_.secrets, *laptop_.runtime, svc_,
                                           {root_id, other.string(), "plain"});
  ASSERT_TRUE(attached) << attached.error();
  const QueueApp laptop = make_queue_app(laptop_.app, laptop_.secrets, laptop_.runtime, svc_);
  run_queue(laptop, *attached);
  EXPECT_EQ(status(laptop_, *attached), "ready");
  EXPECT_TRUE(pending(laptop_, *attached).empty());
  auto sent = tree(folder);
  sent.erase(left);
  sent.erase("report:2026.txt");
  EXPECT_EQ(tree(other), sent);

  // Renamed, both go up with the next run of the mirror, whose pending list
  // is empty again.
  service_->update_root(root_id, [](fake_service::RootInfo& r) { r.mode = "mirror"; });
  fs::rename(folder / left, folder / "pair (2).txt");
  fs::rename(folder / "report:2026.txt", folder / "report 2026.txt");
  run_queue(home, "m");
  EXPECT_EQ(service_->storage().objects().size(), static_cast<std::size_t>(kGoodFiles + 2));
  EXPECT_TRUE(pending(home_, "m").empty());
  EXPECT_EQ(status(home_, "m"), "ready");
}

}  // namespace
}  // namespace tervox::queue
