// Deletion approvals as the user meets them, on both roads: a mirror job and a
// two-way job of one installation run through the queue against the service
// double, the user answers through the page's commands, and after each run the
// job's status, its pending questions and the server folder are compared with
// the scenario's table. Every file trashed went to the trash through exactly
// one request, and a job "ready" has every file of its folder on the server
// with the folder's content.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "queue_fixture.h"
#include "tervox/queue/commands.h"
#include "tervox/store/jobs.h"
#include "tervox/two_way_commands/job_maintenance.h"

namespace tervox::queue {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

constexpr std::string_view kMirrorPauseText =
    "Синхронизация приостановлена: Обнаружено аномальное массовое удаление; требуется подтверждение";
constexpr std::string_view kTwoWayStopText =
    "Обнаружено массовое локальное удаление. Передача остановлена; проверьте диск и состав папки";

enum class Road { Mirror, TwoWay };

// What a run leaves, as the page and the service show it.
struct Expect {
  std::string status;  // of the job
  std::string error;   // the run's failure text; empty when it succeeded
  Paths pending;       // relative paths with a deletion question waiting
  Paths trashed;       // files of the first sync that the server no longer holds
};

class DeletionApprovalTest;
using Action = std::function<void(DeletionApprovalTest&)>;

struct Step {
  std::string what;
  Action before;
  Expect mirror;
  Expect two_way;
};

struct Scenario {
  std::string name;
  Paths files;  // the folder of the first sync, each file with its own content
  std::vector<Step> steps;
  friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};
void PrintTo(Road road, std::ostream* os) { *os << (road == Road::Mirror ? "mirror" : "two-way"); }

Paths numbered(int from, int to) {
  Paths paths;
  for (int i = from; i < to; ++i) paths.push_back(fmt::format("f{:02}.txt", i));
  return paths;
}

class DeletionApprovalTest : public testing::QueueTest,
                             public ::testing::WithParamInterface<std::tuple<Scenario, Road>> {
 public:
  void SetUp() override {
    QueueTest::SetUp();
    sign_in();
    road_ = std::get<1>(GetParam());
    folder_ = test_app_.folder("job");
    root_name_ = add_job("job", road_ == Road::Mirror ? store::SyncMode::Mirror : store::SyncMode::SyncVersions, 0);
  }

  static std::string content_of(const std::string& path) { return "content of " + path; }
  void write(const std::string& path, const std::string& content) {
    std::ofstream(folder_ / path, std::ios::binary) << content;
  }
  void write(const std::string& path) { write(path, content_of(path)); }
  void remove(const std::string& path) { ASSERT_TRUE(fs::remove(folder_ / path)) << path; }
  void remove_all(const Paths& paths) {
    for (const auto& p : paths) remove(p);
  }
  void restore_all(const Paths& paths) {
    for (const auto& p : paths) write(p);
  }

  // The questions waiting for the user, by path relative to the folder.
  Paths pending() {
    auto items = two_way_commands::sync_conflicts(*test_app_.app, "job");
    EXPECT_TRUE(items) << items.error();
    Paths paths;
    for (const auto& item : items.value_or(std::vector<two_way::SyncConflictItem>{})) {
      EXPECT_TRUE(item.deletion_fingerprint) << item.path << " is a conflict, not a deletion question";
      paths.push_back(relative(item.path));
    }
    return paths;
  }
  // Answers the waiting questions of `paths` (all of them when empty) as the
  // page does, with the fingerprint it was shown.
  void answer(bool approve, const Paths& paths = {}) {
    auto items = two_way_commands::sync_conflicts(*test_app_.app, "job");
    ASSERT_TRUE(items) << items.error();
    for (const auto& item : *items) {
      if (!paths.empty() && std::ranges::find(paths, relative(item.path)) == paths.end()) continue;
      ASSERT_TRUE(item.deletion_fingerprint);
      auto answered = two_way_commands::confirm_sync_deletion(*test_app_.app, "job", item.path,
                                                              *item.deletion_fingerprint, approve);
      ASSERT_TRUE(answered) << answered.error();
    }
  }

  // One run of the job through the queue, as the page starts it.
  void run() {
    ASSERT_TRUE(start_sync_sequence(qapp_, "job", std::nullopt));
    wait_idle();
  }
  // A run whose first request to trash a file is held until `meanwhile` has
  // been done; the run then goes on to its end.
  void run_with_trash_held(const std::function<void()>& meanwhile) {
    constexpr std::string_view kTombstone = "/api/v1/drive/files/{id}/tombstone";
    const auto tombstones = [this] { return tombstone_requests().size(); };
    const std::size_t before = tombstones();
    fake_service::Fault hold;
    hold.stall = std::chrono::minutes(5);
    service_->inject("POST", std::string(kTombstone), hold);
    ASSERT_TRUE(start_sync_sequence(qapp_, "job", std::nullopt));
    bool held = false;
    for (int i = 0; i < 30000 && !held; ++i) {  // a hang detector only
      held = tombstones() > before;
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(held) << "the run sent no tombstone";
    meanwhile();
    service_->end_stalls();
    wait_idle();
    service_->clear_faults();
  }

  std::string last_error() {
    auto store = app_state::lock_store(*test_app_.app);
    EXPECT_TRUE(store);
    auto error = store::last_job_error(**store, "job");
    EXPECT_TRUE(error) << error.error().text();
    return error ? error->value_or("") : "";
  }

  std::vector<fake_service::LoggedRequest> tombstone_requests() {
    std::vector<fake_service::LoggedRequest> found;
    for (auto& r : service_->requests()) {
      if (r.method == "POST" && r.path.starts_with("/api/v1/drive/files/") && r.path.ends_with("/tombstone")) {
        found.push_back(std::move(r));
      }
    }
    return found;
  }
  std::size_t tombstones_of(const std::string& file_id) {
    return std::ranges::count_if(tombstone_requests(), [&](const fake_service::LoggedRequest& r) {
      return r.path == "/api/v1/drive/files/" + file_id + "/tombstone";
    });
  }

  // Every file of the folder is live on the server with the folder's content.
  void expect_folder_on_server() {
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string path = entry.path().filename().string();
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string local((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto file = service_->file_at(account_, "plain", root_name_ + "/" + path);
      ASSERT_TRUE(file && !file->deleted) << path << " is not on the server";
      EXPECT_EQ(service_->stored_bytes(file->id), local) << path;
    }
  }

  // The files of the first sync that the server holds no more (tombstoned).
  Paths trashed(const Paths& files) {
    Paths gone;
    for (const auto& path : files) {
      const auto file = service_->file_at(account_, "plain", root_name_ + "/" + path);
      EXPECT_TRUE(file) << path << " never reached the server";
      if (file && file->deleted) gone.push_back(path);
    }
    return gone;
  }

  void check(const Expect& expected, const Paths& files) {
    EXPECT_EQ(job_status("job"), expected.status);
    if (expected.error.empty()) {
      EXPECT_NE(state().status, "error") << state().message;
    } else {
      EXPECT_EQ(last_error(), expected.error);
    }
    EXPECT_EQ(pending(), expected.pending);
    EXPECT_EQ(trashed(files), expected.trashed);
    for (const auto& path : expected.trashed) {
      const auto file = service_->file_at(account_, "plain", root_name_ + "/" + path);
      if (file) {
        EXPECT_EQ(tombstones_of(file->id), 1u) << path << " was not trashed exactly once";
      }
    }
    if (expected.status == "ready") expect_folder_on_server();
  }

  std::string relative(const std::string& path) const {
    const std::string prefix = root_name_ + "/";  // the mirror road asks by server path
    return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
  }

  Road road_ = Road::Mirror;
  fs::path folder_;
  std::string root_name_;
};

TEST_P(DeletionApprovalTest, Scenario) {
  const Scenario& scenario = std::get<0>(GetParam());
  restore_all(scenario.files);
  run();
  ASSERT_EQ(job_status("job"), "ready") << last_error();
  ASSERT_EQ(trashed(scenario.files), Paths{});

  for (const Step& step : scenario.steps) {
    SCOPED_TRACE(step.what);
    step.before(*this);
    run();
    check(road_ == Road::Mirror ? step.mirror : step.two_way, scenario.files);
  }
}

// Helpers for the table.
Expect ready(Paths trashed = {}) { return {"ready", "", {}, std::move(trashed)}; }
Expect asking(Paths pending, Paths trashed = {}) { return {"conflict", "", std::move(pending), std::move(trashed)}; }
Expect mirror_paused(Paths pending = {}) {
  return {"paused_needs_review", std::string(kMirrorPauseText), std::move(pending), {}};
}
Expect two_way_stopped(Paths pending, Paths trashed = {}) {
  return {"error", std::string(kTwoWayStopText), std::move(pending), std::move(trashed)};
}
Step both(std::string what, Action before, Expect expected) {
  return {std::move(what), std::move(before), expected, expected};
}
Action remove_files(Paths paths) {
  return [paths](DeletionApprovalTest& t) { t.remove_all(paths); };
}
Action restore_files(Paths paths) {
  return [paths](DeletionApprovalTest& t) { t.restore_all(paths); };
}
Action approve(Paths paths = {}) {
  return [paths](DeletionApprovalTest& t) { t.answer(true, paths); };
}
Action refuse(Paths paths = {}) {
  return [paths](DeletionApprovalTest& t) { t.answer(false, paths); };
}
Action then(Action first, Action second) {
  return [first, second](DeletionApprovalTest& t) {
    first(t);
    second(t);
  };
}
// A new file where a trashed one was, with content of its own.
Action save_anew(std::string path) {
  return [path](DeletionApprovalTest& t) { t.write(path, "saved anew: " + path); };
}
// The deletions approved, and the file saved anew while the run that
// trashes its server copy is under way (that run ends before the next one).
Action approve_and_save_anew_during_the_run(std::string path) {
  return [path](DeletionApprovalTest& t) {
    t.answer(true);
    t.run_with_trash_held([&] { t.write(path, "saved during the run: " + path); });
  };
}
void nothing(DeletionApprovalTest&) {}

const Paths kAB = {"a.txt", "b.txt"};
const Paths kMount = numbered(0, 30);
const Paths kForty = numbered(0, 40);
const Paths kThirtySix = numbered(0, 36);
const Paths kThirtyFiveLeft = numbered(1, 36);

const Scenario kScenarios[] = {
    {"AnApprovalIsNotReusedForALaterDeletion",
     kAB,
     {
         both("a.txt deleted", remove_files({"a.txt"}), asking({"a.txt"})),
         both("approved, then put back before the run", then(approve(), restore_files({"a.txt"})), ready()),
         both("deleted again: a new question", remove_files({"a.txt"}), asking({"a.txt"})),
         both("approved: exactly that file goes", approve(), ready({"a.txt"})),
     }},
    {"ARefusalKeepsTheServerFileAndStaysListedUntilApproved",
     kAB,
     {
         both("a.txt deleted", remove_files({"a.txt"}), asking({"a.txt"})),
         both("refused", refuse(), asking({"a.txt"})),
         both("the next run still lists it", nothing, asking({"a.txt"})),
         both("and the one after", nothing, asking({"a.txt"})),
         both("approved later: trashed once", approve(), ready({"a.txt"})),
         both("the next run trashes nothing more", nothing, ready({"a.txt"})),
     }},
    {"ARefusedDeletionEndsWhenTheFileComesBack",
     kAB,
     {
         both("a.txt deleted", remove_files({"a.txt"}), asking({"a.txt"})),
         both("refused", refuse(), asking({"a.txt"})),
         both("put back", restore_files({"a.txt"}), ready()),
         both("deleted again: a new question", remove_files({"a.txt"}), asking({"a.txt"})),
         both("approved: trashed once", approve(), ready({"a.txt"})),
     }},
    {"AFileSavedWhereATrashedOneWasGoesUpAsANewFile",
     kAB,
     {
         both("a.txt deleted", remove_files({"a.txt"}), asking({"a.txt"})),
         both("approved", approve(), ready({"a.txt"})),
         both("a new a.txt saved", save_anew("a.txt"), ready()),
     }},
    {"AFileSavedWhileItsServerCopyIsTrashedGoesUpAsANewFile",
     kAB,
     {
         both("a.txt deleted", remove_files({"a.txt"}), asking({"a.txt"})),
         both("approved, and saved anew while the run trashes it", approve_and_save_anew_during_the_run("a.txt"),
              ready()),
     }},
    {"AnApprovalTrashesOnlyItsFile",
     {"a.txt", "b.txt", "c.txt"},
     {
         both("a.txt and b.txt deleted", remove_files(kAB), asking(kAB)),
         both("a.txt approved", approve({"a.txt"}), asking({"b.txt"}, {"a.txt"})),
         both("b.txt refused", refuse({"b.txt"}), asking({"b.txt"}, {"a.txt"})),
     }},
    {"AMissingMountNeverTrashesAndLeavesNothingPendingOnceBack",
     kMount,
     {
         {"the mount is missing", remove_files(kMount), mirror_paused(), two_way_stopped(kMount)},
         {"still missing", nothing, asking(kMount), two_way_stopped(kMount)},
         both("the mount is back", restore_files(kMount), ready()),
         {"missing a second time, with whatever was pending approved", then(approve(), remove_files(kMount)),
          mirror_paused(), two_way_stopped(kMount)},
         {"still missing", nothing, asking(kMount), two_way_stopped(kMount)},
         both("back again", restore_files(kMount), ready()),
     }},
    {"ADeliberateMassDeletionGoesThroughOnceApproved",
     kForty,
     {
         {"36 of 40 deleted", remove_files(kThirtySix), mirror_paused(), two_way_stopped(kThirtySix)},
         {"one approved", approve({"f00.txt"}), asking(kThirtySix), two_way_stopped(kThirtyFiveLeft, {"f00.txt"})},
         both("all approved", approve(), ready(kThirtySix)),
     }},
};

INSTANTIATE_TEST_SUITE_P(BothRoads, DeletionApprovalTest,
                         ::testing::Combine(::testing::ValuesIn(kScenarios),
                                            ::testing::Values(Road::Mirror, Road::TwoWay)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == Road::Mirror ? "_Mirror" : "_TwoWay");
                         });

}  // namespace
}  // namespace tervox::queue
