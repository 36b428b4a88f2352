// The self-test modes as the built program against a hostile or broken
// service double and a planted link: a session cookie echoed into a wrongly
// typed field never reaches a report or standard error, a mode that signed
// in signs out on every way out, a service answering 5xx for ever ends at the
// mode's deadline, a link at the report's name is replaced and never
// followed, and the synthetic-account guard refuses foreign addresses before
// any request. After the runs of a test, no report, standard error or data
// folder holds the password or any cookie value the double handed out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <set>

#include "backup_seed.h"
#include "mode_fixture.h"
#include "program_runner.h"

namespace tervox::selftest::testing {
namespace {

using fake_service::Fault;
using tervox::testing::ProgramResult;

class HostileServiceTest : public ModeTest {
 protected:
  // One run; what it printed is kept for the search at the end of the test.
  ProgramResult run(std::string_view option, const fs::path& config, std::map<std::string, std::string> env = {}) {
    ProgramResult result = run_mode_program(*service, runs / "data", option, config, std::move(env));
    printed.push_back(result.out + result.err);
    return result;
  }

  nlohmann::json backup_config(const fs::path& output) const {
    return {
        {"email", kEmail}, {"password", kPassword}, {"output_dir", output.string()}, {"root_names", {"sync-native-a"}}};
  }

  nlohmann::json step_config(const fs::path& home) const {
    return {{"email", kEmail},
            {"password", kPassword},
            {"device_public_id", std::string(32, 'a')},
            {"root_name", "sync-two-clients-hostile"},
            {"local", (home / "folder").string()},
            {"db", (home / "index.sqlite").string()},
            {"work", (home / "work").string()},
            {"report", (home / "report.json").string()},
            {"encrypted", false}};
  }

  // The values of the cookies of `request`, by name.
  static std::map<std::string, std::string> cookies_of(const fake_service::LoggedRequest& request) {
    std::map<std::string, std::string> cookies;
    const std::string header = request.header("Cookie").value_or("");
    std::size_t start = 0;
    while (start < header.size()) {
      std::size_t end = header.find("; ", start);
      if (end == std::string::npos) end = header.size();
      const std::string pair = header.substr(start, end - start);
      if (const auto eq = pair.find('='); eq != std::string::npos) cookies[pair.substr(0, eq)] = pair.substr(eq + 1);
      start = end + 2;
    }
    return cookies;
  }

  // The sessions of `requests`, by the session cookie.
  static std::set<std::string> sessions_of(const std::vector<fake_service::LoggedRequest>& requests) {
    std::set<std::string> sessions;
    for (const auto& request : requests) {
      const auto cookies = cookies_of(request);
      if (auto session = cookies.find("tervox_session"); session != cookies.end()) sessions.insert(session->second);
    }
    return sessions;
  }

  // Every session the runs used was ended with a logout carrying it.
  void expect_every_session_signed_out() const {
    const std::set<std::string> used = sessions_of(service->requests());
    EXPECT_FALSE(used.empty());
    EXPECT_EQ(sessions_of(service->requests_to("POST", "/api/v1/auth/logout")), used);
  }

  // No file under the runs' folder (reports, outputs, data folder) and nothing
  // printed holds the password or a value of any cookie sent to the double.
  void expect_no_secret_anywhere() const {
    std::set<std::string> secrets{kPassword};
    for (const auto& request : service->requests()) {
      for (const auto& [name, value] : cookies_of(request)) {
        if (value.size() >= 8) secrets.insert(value);
      }
    }
    std::vector<std::pair<std::string, std::string>> texts;
    if (fs::exists(runs)) {
      for (const auto& entry : fs::recursive_directory_iterator(runs)) {
        if (entry.is_regular_file()) texts.emplace_back(entry.path().string(), read_text(entry.path()));
      }
    }
    for (const std::string& text : printed) texts.emplace_back("printed", text);
    for (const auto& [where, text] : texts) {
      for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << where;
    }
  }

  // Configurations (which hold the password) lie beside this folder, not in it.
  fs::path runs = dir.path / "runs";
  std::vector<std::string> printed;
};

TEST_F(HostileServiceTest, ACookieEchoedIntoAWronglyTypedFieldIsNeverQuoted) {
  seed_backup_roots(*service, account, dir.path / "seed");
  service->inject("GET", "/api/v1/storage/manifest", Fault::real().echoing_cookie_into("items").forever());
  const fs::path output = runs / "check";
  const ProgramResult check = run("--backup-formats-check", config_file("check.json", backup_config(output)));
  EXPECT_EQ(check.exit_code, 1);
  const std::string check_line =
      "Native backup check failed: Сервер вернул некорректный manifest: invalid type: string, expected a sequence "
      "at line 1 column ";
  EXPECT_TRUE(check.err.starts_with(check_line)) << check.err;
  const nlohmann::json check_report = read_report(output / "report.json");
  EXPECT_EQ(check_report["status"], "FAIL");
  EXPECT_TRUE(check_report["error"].get<std::string>().starts_with(check_line.substr(28))) << check_report;

  // The text that says the body is hidden named the echoed value before it.
  service->inject("GET", "/api/v1/storage/roots", Fault::real().echoing_cookie_into("is_active").forever());
  const fs::path home = runs / "step";
  fs::create_directories(home / "folder");
  const ProgramResult step = run("--two-way-step", config_file("step.json", step_config(home)));
  EXPECT_EQ(step.exit_code, 1);
  const std::string step_error =
      "Сервер вернул неожиданный ответ: invalid type: string, expected a boolean at line 1 column ";
  EXPECT_TRUE(step.err.starts_with("Two-way native check failed: " + step_error)) << step.err;
  EXPECT_TRUE(step.err.ends_with(". Ответ: тело ответа скрыто\n")) << step.err;
  EXPECT_TRUE(read_report(home / "report.json")["error"].get<std::string>().starts_with(step_error));

  EXPECT_EQ(service->requests_to("POST", "/api/v1/auth/login").size(), 2u);
  expect_every_session_signed_out();
  expect_no_secret_anywhere();
}

TEST_F(HostileServiceTest, AServiceAnsweringFiveHundredForEverEndsAtTheDeadline) {
  seed_backup_roots(*service, account, dir.path / "seed");
  service->inject("GET", "/api/v1/storage/manifest", Fault::reply(503, R"({"error":"busy"})").forever());
  service->inject("GET", "/api/v1/storage/roots", Fault::reply(503, R"({"error":"busy"})").forever());
  const std::map<std::string, std::string> deadline{{"TERVOX_SELFTEST_DEADLINE_SECONDS", "8"}};
  const fs::path output = runs / "check";
  expect_failure(run("--backup-formats-check", config_file("check.json", backup_config(output)), deadline),
                 "Native backup check failed: did not finish within 8 s\n");
  const fs::path home = runs / "step";
  fs::create_directories(home / "folder");
  expect_failure(run("--two-way-step", config_file("step.json", step_config(home)), deadline),
                 "Two-way native check failed: did not finish within 8 s\n");

  // Each run signed in long before its deadline, so it also wrote its failure
  // and signed out (the outcome above does not depend on that).
  if (service->requests_to("POST", "/api/v1/auth/login").size() == 2) {
    EXPECT_EQ(read_report(output / "report.json")["error"], "did not finish within 8 s");
    EXPECT_EQ(read_report(home / "report.json")["error"], "did not finish within 8 s");
    expect_every_session_signed_out();
    expect_no_secret_anywhere();
  }
}

// The live pilot's full backup comes after twelve steps; with every backup
// download answering 500 it retries until the deadline ends it too. The
// deadline is wide enough for the steps before the backup on a loaded
// machine; a run that did not reach the backup by then still has to end by
// the deadline, but it has not shown the backup's road and says so.
TEST_F(HostileServiceTest, TheLivePilotsFullBackupEndsAtTheDeadline) {
  std::atomic<bool> backup_reached = false;
  service->inject("GET", "/api/v1/drive/backup-container",
                  Fault::reply(500, R"({"error":"busy"})")
                      .hooked([&](fake_service::FaultEvent event) {
                        if (event == fake_service::FaultEvent::Arrived) backup_reached = true;
                      })
                      .forever());
  const fs::path output = runs / "pilot";
  const nlohmann::json config = {{"email", kEmail}, {"password", kPassword}, {"output_dir", output.string()}};
  expect_failure(
      run("--sync-live-pilot", config_file("pilot.json", config), {{"TERVOX_SELFTEST_DEADLINE_SECONDS", "45"}}),
      "Native live pilot failed: did not finish within 45 s\n");
  nlohmann::json report = read_report(output / "native-report.json");
  EXPECT_EQ(report["status"], "FAIL");
  EXPECT_EQ(report["error"], "did not finish within 45 s");
  expect_every_session_signed_out();
  expect_no_secret_anywhere();
  if (!backup_reached) GTEST_SKIP() << "the deadline passed before the full backup began";
  EXPECT_EQ(step_names(report).size(), 12u);
}

// A sign-out the service never finishes answering does not hold the run:
// a reply head that never comes is given up on at the client's limits, and a
// reply whose body would trickle for days is left at its head (the reply is
// ignored, so its body is never waited for). Either way the run ends with
// its own result and the logout goes out once.
TEST_F(HostileServiceTest, ASignOutThatIsNeverAnsweredWholeDoesNotHoldTheRun) {
  seed_backup_roots(*service, account, dir.path / "seed");
  struct Case {
    const char* name;
    Fault fault;
    // The double's event that shows the fault took the logout as meant: the
    // client leaving the held request, the real answer made before its drip.
    fake_service::FaultEvent seen;
  };
  // About twelve days at a byte a second: for ever, for this run.
  constexpr std::size_t kDripBytes = std::size_t{1} << 20;
  const Case cases[] = {
      {"reply-never-comes", Fault::held_until_client_leaves(), fake_service::FaultEvent::ClientLeft},
      {"body-trickles", Fault::real().oversized(kDripBytes).slow_body(1, std::chrono::seconds(1)),
       fake_service::FaultEvent::Answered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> seen = false;
    Fault fault = c.fault;
    service->inject("POST", "/api/v1/auth/logout", fault.hooked([&seen, want = c.seen](fake_service::FaultEvent event) {
      if (event == want) seen = true;
    }));
    const std::size_t logouts_before = service->requests_to("POST", "/api/v1/auth/logout").size();
    const fs::path output = runs / c.name;
    expect_success(run("--backup-formats-check", config_file("check.json", backup_config(output))));
    EXPECT_EQ(read_report(output / "report.json")["status"], "PASS");
    EXPECT_TRUE(seen);
    EXPECT_EQ(service->requests_to("POST", "/api/v1/auth/logout").size(), logouts_before + 1);
  }
  expect_no_secret_anywhere();
}

TEST_F(HostileServiceTest, ALinkPlantedAtTheReportsNameIsReplacedNotFollowed) {
  const fs::path home = runs / "step";
  fs::create_directories(home / "folder");
  const fs::path victim = dir.path / "victim.txt";
  write_text(victim, "not the program's file");
  fs::create_symlink(victim, home / "report.json");
  expect_success(run("--two-way-step", config_file("step.json", step_config(home))));
  EXPECT_EQ(read_text(victim), "not the program's file");
  EXPECT_FALSE(fs::is_symlink(home / "report.json"));
  EXPECT_EQ(read_report(home / "report.json")["status"], "PASS");
  expect_every_session_signed_out();
  expect_no_secret_anywhere();
}

TEST_F(HostileServiceTest, TheAccountGuardRefusesEveryForeignAddressBeforeAnyRequest) {
  const std::string addresses[] = {
      std::string("sync-pilot-x@evil.com\0@tervox.test", 34),
      "sync-pilot-x@evil.com@tervox.test",
      "sync-pilot-x@@tervox.test",
      std::string("sync-pilot-x\0@tervox.test", 25),
      "sync-pilot-x\n@tervox.test",
      "sync-pilot-x@tervox.test\x7f",
  };
  const fs::path output = runs / "out";
  for (const std::string& email : addresses) {
    const struct {
      std::string_view option;
      nlohmann::json config;
      std::string line;
    } modes[] = {
        {"--sync-live-pilot",
         {{"email", email}, {"password", kPassword}, {"output_dir", output.string()}},
         "Native live pilot failed: Live pilot requires the dedicated synthetic account\n"},
        {"--backup-formats-check",
         {{"email", email}, {"password", kPassword}, {"output_dir", output.string()}},
         "Native backup check failed: Only the dedicated synthetic account is allowed\n"},
        {"--two-way-step",
         [&] {
           nlohmann::json config = step_config(output);
           config["email"] = email;
           return config;
         }(),
         "Two-way native check failed: Only the dedicated synthetic test scope is allowed\n"},
        {"--baseline-live-test",
         {{"email", email},
          {"password", kPassword},
          {"source", output.string()},
          {"report", (output / "report.json").string()}},
         "Baseline test failed: Synthetic account required\n"},
    };
    for (const auto& mode : modes) {
      SCOPED_TRACE(std::string(mode.option) + " " + nlohmann::json(email).dump());
      expect_failure(run(mode.option, config_file("config.json", mode.config)), mode.line);
      EXPECT_FALSE(fs::exists(output));
    }
  }
  EXPECT_TRUE(service->requests().empty());
  expect_no_secret_anywhere();
}

}  // namespace
}  // namespace tervox::selftest::testing
