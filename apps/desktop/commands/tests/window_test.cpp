// The command boundary as the real window's page meets it: the program runs
// in a desktop session of its own against the standalone service double, and
// the page's invoke function reaches the commands and gets their answers; a
// call that does not come from the application's own page (no invoke key, a
// wrong one) is refused before any command runs, a document of another
// origin shown in a test view beside the page (sharing its message handlers)
// reaches no command, and a frame of another origin is never loaded into the
// page.

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "desktop_fixture.h"

namespace tervox::shell::testing {
namespace {

// The answer of a call as the page sees it: {"ok": value} or {"rejected": text}.
constexpr const char* kPageScript = R"js(
  const call = async (cmd, args) => {
    try {
      return { ok: await window.tervoxInvoke(cmd, args) };
    } catch (error) {
      return { rejected: String(error) };
    }
  };
  probe('status_before', await call('session_status'));
  probe('login', await call('login', { request: { email: 'demo@tervox.test', password: 'demo-password' } }));
  probe('status_after', await call('session_status'));
  probe('jobs', await call('sync_jobs'));
  probe('runtime', await call('sync_runtime_status'));
  probe('mistyped', await call('pause_sync_job', { jobId: 5 }));
  probe('not_a_command', await call('Sync_jobs'));

  // Posted as another document would: without the page's key, or with a
  // guessed one. Neither reaches the dispatcher, so the sign-out never runs.
  const channel = window.webkit.messageHandlers.tervox;
  for (const [kind, message] of [['keyless', { cmd: 'logout' }], ['guessed_key', { key: '0'.repeat(32), cmd: 'logout' }]]) {
    try {
      probe(kind, { answered: await channel.postMessage(JSON.stringify(message)) });
    } catch (error) {
      probe(kind, { rejected: String(error) });
    }
  }
  // A document of another origin in a test view that shares the page's
  // message handlers (see kForeignScript); the page waits for its end.
  const foreignDone = new Promise((resolve) => window.addEventListener('tervox-probe-foreign-done', resolve));
  probe('open_foreign_view', null);
  await Promise.race([foreignDone, new Promise((r) => setTimeout(r, 30000))]);
  probe('status_still', await call('session_status'));

  // A page of another origin in a frame: the policy does not load it.
  const frame = document.createElement('iframe');
  frame.src = '@FOREIGN@';
  const loaded = new Promise((resolve) => { frame.onload = () => resolve('loaded'); });
  document.body.append(frame);
  await Promise.race([loaded, new Promise((r) => setTimeout(r, 2000))]);
  // Blocked, the frame keeps an empty document of the page's own origin; a
  // foreign document would not be readable from here at all.
  probe('foreign_frame', frame.contentDocument ? frame.contentDocument.URL : 'a foreign document');
)js";

// Run by the document of another origin: it has the channel but not the
// page's invoke function nor its key, and each of its calls is refused.
constexpr const char* kForeignScript = R"js(
  probe('foreign_origin', location.origin);
  probe('foreign_invoke', typeof window.tervoxInvoke);
  const channel = window.webkit.messageHandlers.tervox;
  probe('foreign_channel', typeof channel);
  const calls = [
    ['foreign_keyless', { cmd: 'logout' }],
    ['foreign_guessed_key', { key: '0'.repeat(32), cmd: 'logout' }],
    ['foreign_with_args', { cmd: 'set_job_priority', args: { jobId: 'j1', priority: 'high' } }],
  ];
  for (const [kind, message] of calls) {
    try {
      probe(kind, { answered: await channel.postMessage(JSON.stringify(message)) });
    } catch (error) {
      probe(kind, { rejected: String(error) });
    }
  }
)js";

// The value of "`key` VALUE" in the double's announcement.
std::string announced(const std::string& out, const std::string& key) {
  std::istringstream lines(out);
  std::string line;
  // A last line without its end is still being written.
  while (std::getline(lines, line) && !lines.eof()) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

TEST_F(DesktopTest, ThePageReachesTheCommandsAndNothingElseDoes) {
  tervox::testing::ProgramCall double_call;
  double_call.argv = {TERVOX_FAKE_SERVICE_EXE, "--state-dir", (scratch_.path / "service").string()};
  ChildProcess service = ChildProcess::start(double_call);
  std::string url;
  std::string ca;
  // Its announcement on standard output; the bound only ends a double that
  // never gets to it.
  const auto deadline = std::chrono::steady_clock::now() + kHangDetector;
  while (ca.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    url = announced(service.out_so_far(), "https_url");
    ca = announced(service.out_so_far(), "ca_file");
  }
  ASSERT_FALSE(ca.empty()) << service.err_so_far();
  extra_env_["TERVOX_SERVICE_URL"] = url;
  extra_env_["TERVOX_CA_FILE"] = ca;

  std::string script = kPageScript;
  script.replace(script.find("@FOREIGN@"), 9, url + "/api/v1/me");
  const std::string foreign_origin = "https://foreign.example.test";
  const auto foreign_script = scratch_.path / "foreign.js";
  std::ofstream(foreign_script) << kForeignScript;
  extra_env_["TERVOX_PROBE_FOREIGN_URL"] = foreign_origin + "/";
  extra_env_["TERVOX_PROBE_FOREIGN_SCRIPT"] = foreign_script.string();
  ChildProcess app = ChildProcess::start(probed(program(), "boundary", script));
  ASSERT_TRUE(tervox::testing::wait_for_probe(probe_file("boundary"), "script_done", kHangDetector).has_value())
      << app.err_so_far();
  EXPECT_TRUE(tervox::testing::save_screenshot(artifact("command-boundary.png")));
  const auto seen = [&](const std::string& kind) { return probe_details(probe_file("boundary"), kind); };

  EXPECT_EQ(seen("status_before"), std::vector<std::string>{R"({"ok":{"signed_in":false,"email":null}})"});
  EXPECT_EQ(seen("login"),
            std::vector<std::string>{
                R"({"ok":{"signed_in":true,"email":"demo@tervox.test","requires_2fa":false,"methods":[]}})"});
  EXPECT_EQ(seen("status_after"), std::vector<std::string>{R"({"ok":{"signed_in":true,"email":"demo@tervox.test"}})"});
  EXPECT_EQ(seen("jobs"), std::vector<std::string>{R"({"ok":[]})"});
  EXPECT_EQ(
      seen("runtime"),
      std::vector<std::string>{
          R"({"ok":{"paused":false,"running":false,"status":"idle","message":"Очередь пуста","current_job_id":null,)"
          R"("current_root_name":null,"completed_jobs":0,"total_jobs":0,"processed_files":0,"uploaded_files":0,)"
          R"("phase_status":"idle","last_network_error":null,"network_failures":0,"check_completed":0,)"
          R"("check_total":0,"check_bytes":0,"check_path":"","current_job_total_files":0,)"
          R"("current_job_completed_files":0,"current_job_completed_bytes":0,"current_job_total_bytes":0,)"
          R"("current_file":null,"current_file_bytes":0,"current_file_total_bytes":0,"active_workers":0,)"
          R"("queued_job_ids":[]}})"});
  EXPECT_EQ(seen("mistyped"),
            std::vector<std::string>{R"({"rejected":"invalid args `jobId` for command `pause_sync_job`: invalid )"
                                     R"(type: integer, expected a string"})"});
  EXPECT_EQ(seen("not_a_command"), std::vector<std::string>{R"({"rejected":"Command Sync_jobs not found"})"});
  const std::vector<std::string> refused{
      R"({"rejected":"Error: Calls are accepted only from the application's page"})"};
  EXPECT_EQ(seen("keyless"), refused);
  EXPECT_EQ(seen("guessed_key"), refused);
  EXPECT_EQ(seen("foreign_origin"), std::vector<std::string>{"\"" + foreign_origin + "\""});
  EXPECT_EQ(seen("foreign_invoke"), std::vector<std::string>{R"("undefined")"});
  EXPECT_EQ(seen("foreign_channel"), std::vector<std::string>{R"("object")"});
  EXPECT_EQ(seen("foreign_keyless"), refused);
  EXPECT_EQ(seen("foreign_guessed_key"), refused);
  EXPECT_EQ(seen("foreign_with_args"), refused);
  EXPECT_EQ(seen("foreign_error"), std::vector<std::string>{});
  EXPECT_EQ(seen("foreign_done"), std::vector<std::string>{"null"});
  // The page is still signed in: the foreign sign-out never ran.
  EXPECT_EQ(seen("status_still"), std::vector<std::string>{R"({"ok":{"signed_in":true,"email":"demo@tervox.test"}})"});
  EXPECT_EQ(seen("foreign_frame"), std::vector<std::string>{R"("about:blank")"});
  // That frame is the page's only policy violation.
  EXPECT_EQ(seen("violation"),
            std::vector<std::string>{R"({"directive":"frame-src","blocked":")" + url + R"(","source":"user-script"})"});
  EXPECT_EQ(seen("page_error"), std::vector<std::string>{});
  EXPECT_EQ(seen("script_error"), std::vector<std::string>{});
  quit(app);
}

}  // namespace
}  // namespace tervox::shell::testing
