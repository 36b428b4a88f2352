// The two-client step: clients that share one root through the service
// double, one step at a time, each with its own folder, database and
// working folder.

#include <gtest/gtest.h>

#include "mode_fixture.h"
#include "tervox/selftest/modes.h"

namespace tervox::selftest::testing {
namespace {

// Begins with `sync-two-clients-`, which the step demands of a root name; another beginning is
// refused before any request.
constexpr char kRootName[] = "sync-two-clients-shared";
// Says that the local folder is unavailable and the deletion is not passed on. It is compared
// exactly, both as the error and inside the report.
constexpr char kVanishedText[] = "Локальная папка недоступна; удаление не передаётся";

// All that a client keeps between steps lies under these paths. Passing the same Client again
// therefore continues that client, while another name and device make a second one.
struct Client {
  std::string name;
  std::string device_public_id;
  fs::path local;
  fs::path db;
  fs::path work;
  fs::path report;
};

class TwoWayStepTest : public ModeTest {
 protected:
  // Creates the home folder only. `local` stays absent until a test or the step makes it, so a
  // test can start a client with files or with nothing.
  Client client(const std::string& name, const std::string& device) {
    const fs::path home = dir.path / name;
    fs::create_directories(home);
    return {name, device, home / "folder", home / "index.sqlite", home / "work", home / "report.json"};
  }

  nlohmann::json config_of(const Client& c, const std::optional<std::string>& root_id) const {
    nlohmann::json config = {
        {"email", kEmail},         {"password", kPassword},       {"device_public_id", c.device_public_id},
        {"root_name", kRootName},  {"local", c.local.string()},   {"db", c.db.string()},
        {"work", c.work.string()}, {"report", c.report.string()}, {"encrypted", false}};
    // Without `root_id` the step creates the root; with it the step attaches to the existing one.
    // The first step of a test learns the id from its report, and later steps pass it on.
    if (root_id) config["root_id"] = *root_id;
    return config;
  }

  // Runs one step of `c` with `config`; answers the mode's result.
  ModeResult step(const Client& c, const nlohmann::json& config) {
    // The file name carries the client's name, so the configs of two clients do not overwrite each
    // other.
    return run_two_way_step(config_file(c.name + "-config.json", config));
  }

  // Runs one step that must pass; answers its report.
  nlohmann::json passing_step(const Client& c, const nlohmann::json& config) {
    const ModeResult result = step(c, config);
    // A fatal assertion cannot be used in a function that returns a value, so a failed step is
    // recorded here and its report is read all the same.
    EXPECT_TRUE(result) << result.error();
    return read_report(c.report);
  }

  // Counts the deletion requests the double has logged since its log was last cleared, whatever it
  // answered to them.
  std::size_t tombstones() const {
    std::size_t count = 0;
    for (const auto& request : service->requests()) {
      if (request.method == "POST" && request.path.ends_with("/tombstone")) ++count;
    }
    return count;
  }
};

// Builds the whole `result` object for an exact comparison. `moved` is fixed at 0, and the cursor
// comes from the caller, who passes the report's own value because it is not known beforehand.
nlohmann::json summary(std::uint64_t uploaded, std::uint64_t downloaded, std::uint64_t deleted, std::uint64_t conflicts,
                       const nlohmann::json& cursor) {
  return {{"conflicts", conflicts},   {"cursor", cursor}, {"deleted", deleted},
          {"downloaded", downloaded}, {"moved", 0},       {"uploaded", uploaded}};
}

// One long story in which each part builds on the state left by the one before: upload, attach,
// deletion, then a conflict over `notes.txt`. The parts cannot be reordered or run alone.
TEST_F(TwoWayStepTest, TwoClientsShareARootDecideADeletionAndAConflict) {
  const Client a = client("a", "0123456789abcdef0123456789abcdef");
  const Client b = client("b", "fedcba9876543210fedcba9876543210");
  fs::create_directories(a.local / "d");
  write_text(a.local / "notes.txt", "v1");
  write_text(a.local / "d" / "plan.txt", "plan");

  // A creates the root; its database and working folder are made on the way.
  nlohmann::json report = passing_step(a, config_of(a, std::nullopt));
  const std::string root_id = report.at("root_id").get<std::string>();
  EXPECT_EQ(report["status"], "PASS");
  EXPECT_EQ(report["conflicts"], nlohmann::json::array());
  // Two new files give `uploaded` 2 and zeros elsewhere; the cursor is compared with itself and so
  // is not checked.
  EXPECT_EQ(report["result"], summary(2, 0, 0, 0, report["result"]["cursor"]));
  const std::string text = read_text(a.report);
  EXPECT_TRUE(text.starts_with("{\n  \"conflicts\": [],\n  \"result\": {\n    \"conflicts\": 0,\n")) << text;
  EXPECT_TRUE(text.ends_with("\"status\": \"PASS\"\n}")) << text;
  ASSERT_TRUE(service->root(root_id));
  EXPECT_EQ(service->root(root_id)->name, kRootName);
  EXPECT_EQ(service->root(root_id)->mode, "sync");

  // B attaches to A's root and receives both files.
  report = passing_step(b, config_of(b, root_id));
  EXPECT_EQ(report["root_id"], root_id);
  EXPECT_EQ(report["result"]["downloaded"], 2);
  EXPECT_EQ(read_text(b.local / "d" / "plan.txt"), "plan");
  EXPECT_EQ(service->root(root_id)->devices.size(), 2u);

  // B deletes a file: the step asks, and a later step approves it by its path.
  fs::remove(b.local / "d" / "plan.txt");
  // A missing file is not yet a deletion on the service. The step still passes, but files a
  // request with a fingerprint and sends no tombstone until it is approved.
  report = passing_step(b, config_of(b, root_id));
  ASSERT_EQ(report["conflicts"].size(), 1u);
  const nlohmann::json request = report["conflicts"][0];
  EXPECT_EQ(request["path"], "d/plan.txt");
  EXPECT_TRUE(request["deletion_fingerprint"].is_string());
  EXPECT_TRUE(request["remote_copy"].is_null());
  EXPECT_EQ(report["result"]["conflicts"], 1);
  EXPECT_EQ(tombstones(), 0u);

  // The decision travels in the config of an ordinary step: the path picks the open request and
  // the choice answers it. That same step then carries the deletion out.
  nlohmann::json approve = config_of(b, root_id);
  approve["resolve_path"] = "d/plan.txt";
  approve["resolve_choice"] = "approve";
  report = passing_step(b, approve);
  EXPECT_EQ(report["result"]["deleted"], 1);
  EXPECT_EQ(report["conflicts"], nlohmann::json::array());
  EXPECT_EQ(tombstones(), 1u);

  // Both edit one file: B's step files a conflict.
  write_text(a.local / "notes.txt", "A's edit");
  write_text(b.local / "notes.txt", "B's edit");
  // A must go first. Its upload gives the service a version B has not seen, so B's step finds the
  // file changed on both sides; had B gone first, its edit would simply have been uploaded.
  EXPECT_EQ(passing_step(a, config_of(a, root_id))["result"]["uploaded"], 1);
  report = passing_step(b, config_of(b, root_id));
  ASSERT_EQ(report["conflicts"].size(), 1u);
  EXPECT_EQ(report["conflicts"][0]["path"], "notes.txt");
  // The fingerprint tells the two kinds apart: a string for a requested deletion, null for a
  // conflict of edits.
  EXPECT_TRUE(report["conflicts"][0]["deletion_fingerprint"].is_null());

  // A deletion word for a conflict, and a word no decision knows: the step
  // fails and writes the failure report.
  nlohmann::json decide = config_of(b, root_id);
  decide["resolve_path"] = "notes.txt";
  // `approve` is a known word, but this path has no deletion request, so the error says none was
  // found. `Approve` differs only in case and is an unknown decision, so choices are matched
  // case-sensitively.
  for (const auto& [choice, error] :
       {std::pair{"approve", "Запрос удаления не найден"}, std::pair{"Approve", "Неизвестное решение конфликта"}}) {
    decide["resolve_choice"] = choice;
    const ModeResult refused = step(b, decide);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), error);
    EXPECT_EQ(read_text(b.report), nlohmann::json({{"error", error}, {"status", "FAIL"}}).dump(2));
  }
  // A path without a choice decides nothing.
  decide.erase("resolve_choice");
  // The conflict is still listed, which also shows that the two refused decisions did not settle
  // it.
  EXPECT_EQ(passing_step(b, decide)["conflicts"].size(), 1u);

  // `local` means the copy of the client that decides: B uploads its edit, and A's next step
  // downloads it over its own.
  decide["resolve_choice"] = "local";
  report = passing_step(b, decide);
  EXPECT_EQ(report["result"]["uploaded"], 1);
  EXPECT_EQ(report["conflicts"], nlohmann::json::array());
  EXPECT_EQ(passing_step(a, config_of(a, root_id))["result"]["downloaded"], 1);
  EXPECT_EQ(read_text(a.local / "notes.txt"), "B's edit");
}

TEST_F(TwoWayStepTest, AVanishedFolderOfAKnownClientSendsNoDeletion) {
  const Client a = client("a", "0123456789abcdef0123456789abcdef");
  fs::create_directories(a.local);
  write_text(a.local / "keep.txt", "keep");
  // This first step makes the client a known one, with `keep.txt` recorded in its database. A new
  // client may start without a folder, as B does in the test above; a known one may not.
  const std::string root_id = passing_step(a, config_of(a, std::nullopt)).at("root_id").get<std::string>();

  fs::remove_all(a.local);
  // Drops the requests of the first step, so the exact list below holds those of the second alone.
  service->clear_requests();
  const ModeResult result = step(a, config_of(a, root_id));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kVanishedText);
  EXPECT_EQ(read_text(a.report), nlohmann::json({{"error", kVanishedText}, {"status", "FAIL"}}).dump(2));
  EXPECT_FALSE(fs::exists(a.local));  // not made again
  std::vector<std::string> asked;     // the sign-in and sign-out aside, nothing was asked
  for (const auto& request : service->requests()) asked.push_back(request.method + " " + request.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"POST /api/v1/auth/login", "POST /api/v1/auth/logout"}));
  const auto file = service->file_at(account, "plain", std::string(kRootName) + "/keep.txt");
  ASSERT_TRUE(file);
  // The copy on the service is still live: the vanished folder was not taken for the deletion of
  // its files.
  EXPECT_FALSE(file->deleted);
}

TEST_F(TwoWayStepTest, AnEncryptedClientUploadsContainersWithTheRecoveredKey) {
  const Client a = client("a", "0123456789abcdef0123456789abcdef");
  fs::create_directories(a.local);
  write_text(a.local / "secret.txt", "for the vault");
  nlohmann::json config = config_of(a, std::nullopt);
  // The only change from a plain config. It moves the upload to the `encrypted` area, where the
  // file keeps its readable path while its stored bytes differ from the text.
  config["encrypted"] = true;
  EXPECT_EQ(passing_step(a, config)["result"]["uploaded"], 1);
  const auto file = service->file_at(account, "encrypted", std::string(kRootName) + "/secret.txt");
  ASSERT_TRUE(file);
  EXPECT_NE(service->stored_bytes(file->id), "for the vault");
  EXPECT_EQ(count_requests("POST", "/api/v1/crypto/easy-recovery"), 1u);
}

TEST_F(TwoWayStepTest, RefusalsBeforeTheStepWriteNoReport) {
  const Client a = client("a", "0123456789abcdef0123456789abcdef");
  // Each case spoils one field of a config that would pass. The near misses show how strict the
  // checks are: `sync-two-clients` lacks only the final hyphen, and the tunnel address is refused
  // for a trailing slash, for `localhost` or for https.
  const struct {
    std::string_view key;
    nlohmann::json value;
    std::string_view error;
  } cases[] = {
      {"email", "sync-pilot-", "Only the dedicated synthetic test scope is allowed"},
      {"email", "sync-pilot-one@other.test", "Only the dedicated synthetic test scope is allowed"},
      {"root_name", "sync-two-clientz-", "Only the dedicated synthetic test scope is allowed"},
      {"root_name", "sync-two-clients", "Only the dedicated synthetic test scope is allowed"},
      {"api_base", "http://127.0.0.1:18986/", "Only production or the isolated test tunnel is allowed"},
      {"api_base", "http://localhost:18986", "Only production or the isolated test tunnel is allowed"},
      {"api_base", "https://127.0.0.1:18986", "Only production or the isolated test tunnel is allowed"},
      {"password", "wrong", ""},  // the sign-in's own text
  };
  for (const auto& c : cases) {
    nlohmann::json config = config_of(a, std::nullopt);
    config[std::string(c.key)] = c.value;
    const ModeResult result = step(a, config);
    ASSERT_FALSE(result) << c.key;
    // An empty error means the text is not compared, only that the step fails.
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().text(), c.error);
    }
    EXPECT_FALSE(fs::exists(a.report)) << c.key;
    // The local folder is checked too, since a step that passes would have created it.
    EXPECT_FALSE(fs::exists(a.local)) << c.key;
  }
  // Seven of the eight cases are refused before anything is sent, which leaves one request for all
  // of them.
  EXPECT_EQ(service->requests().size(), 1u);  // the one sign-in with the wrong password

  // The production base itself is a given api_base that passes; exactly the
  // shortest root name passes as well.
  nlohmann::json config = config_of(a, std::nullopt);
  // Here the double's https address stands as the production base, so naming it openly is accepted
  // like leaving `api_base` out.
  config["api_base"] = service->https_url();
  config["root_name"] = "sync-two-clients-";
  EXPECT_EQ(passing_step(a, config)["status"], "PASS");
}

TEST_F(TwoWayStepTest, AReportInAMissingFolderFailsWithTheSystemText) {
  Client a = client("a", "0123456789abcdef0123456789abcdef");
  // Only the report is moved. The database and working folder stay under the client's existing
  // home, so the missing parent of the report is the one thing that can fail, and the step does
  // not create it.
  a.report = dir.path / "missing" / "report.json";
  const ModeResult result = step(a, config_of(a, std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(a.report));
}

}  // namespace
}  // namespace tervox::selftest::testing
