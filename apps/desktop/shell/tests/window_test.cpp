// The page in the real window, watched by the webview probe: served from the
// page's own scheme under its policy, answering through the invoke
// function, keeping its local storage across a restart, and never leaving
// its origin.

#include <algorithm>

#include "desktop_fixture.h"
#include "tervox/fake_service/fake_service.h"

namespace tervox::shell::testing {
namespace {

// The scripts run inside the real page and report through probe(); the tests wait for a marker
// line in the probe file, then compare the details as JSON text. This script reads the stored item
// before writing it, so the first start reports null and a second start on the same data folder
// reports what the first one left. Expected refusals are caught and reported, so they do not end
// the script. The one-second pause gives the navigation time to take effect before the address is
// read again.
constexpr const char* kPageScript = R"js(
  probe('version', await window.tervoxInvoke('app_version'));
  try {
    probe('unknown_command', await window.tervoxInvoke('no_such_command', { a: 1 }));
  } catch (error) {
    probe('unknown_command', { rejected: typeof error, text: String(error) });
  }
  for (const theme of ['Dark', 'system', 'dark', 'light']) {
    try {
      probe('theme', { theme, answer: await window.tervoxInvoke('set_app_theme', { theme }) });
    } catch (error) {
      probe('theme', { theme, refused: String(error) });
    }
  }
  probe('stored', localStorage.getItem('tervox-window-test'));
  localStorage.setItem('tervox-window-test', 'kept from the first run');
  probe('opened', window.open('https://example.com/') === null ? 'refused' : 'opened');
  location.href = 'https://example.com/';
  await new Promise((resolve) => setTimeout(resolve, 1000));
  probe('after_navigation', location.href);
  // A message that does not come through the invoke function is refused.
  try {
    await window.webkit.messageHandlers.tervox.postMessage(JSON.stringify({ key: 'guessed', cmd: 'app_version' }));
    probe('foreign_call', 'answered');
  } catch (error) {
    probe('foreign_call', String(error));
  }
)js";

// The folder dialog, closed without a choice.
constexpr const char* kDialogScript = R"js(
  const chosen = window.tervoxInvoke('choose_folder');
  probe('dialog_open', null);
  probe('chosen', await chosen);
)js";

// The first window of `pid` that is not the main window, once it shows.
std::optional<tervox::testing::WindowInfo> dialog_of(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kHangDetector;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& window : tervox::testing::windows_of(pid)) {
      // The main window is told apart by its title alone, version included. If the title changes
      // and this text does not, the main window itself is returned as the dialog.
      if (window.title != "Tervox Sync v0.7.7") return window;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST_F(DesktopTest, ThePageIsServedFromItsSchemeAnswersCallsAndKeepsItsLocalStorage) {
  {
    // Both scripts run as one, the dialog part last, because it stops at the open dialog until the
    // test closes it.
    ChildProcess app = ChildProcess::start(probed(program(), "first", std::string(kPageScript) + kDialogScript));
    // The wait is for "dialog_open", not "script_done": the script cannot finish while the dialog
    // is open. The line is written after the call is made but before its answer is awaited, so the
    // dialog itself may show a little later, which is why dialog_of polls.
    ASSERT_TRUE(tervox::testing::wait_for_probe(probe_file("first"), "dialog_open", kHangDetector).has_value())
        << app.err_so_far();
    // The native folder dialog opens; closed without a choice, the call answers null.
    const auto dialog = dialog_of(app.pid());
    ASSERT_TRUE(dialog.has_value());
    EXPECT_TRUE(tervox::testing::save_screenshot(artifact("folder-dialog.png")));
    ASSERT_TRUE(tervox::testing::request_window_close(*dialog));
    // With the script done, the lines of all its steps can be compared below without further
    // waiting.
    ASSERT_TRUE(tervox::testing::wait_for_probe(probe_file("first"), "script_done", kHangDetector).has_value())
        << app.err_so_far();
    // Details are raw JSON: a null answer reads null without quotes, while a string such as the
    // version below keeps its own quotes.
    EXPECT_EQ(probe_details(probe_file("first"), "chosen"), std::vector<std::string>{"null"});
    // The screenshot shows the page once the dialog is gone and the window
    // has drawn itself again over the place the dialog covered.
    const auto dialog_gone = std::chrono::steady_clock::now() + kHangDetector;
    // Running out of time here fails nothing by itself; it only means that the picture may still
    // show the dialog.
    while (tervox::testing::windows_of(app.pid()).size() > 1 && std::chrono::steady_clock::now() < dialog_gone) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(tervox::testing::save_window_screenshot(app.pid(), artifact("window.png")));

    const auto loaded = probe_details(probe_file("first"), "loaded");
    // Asserted before loaded[0] is used. It also shows that neither window.open nor the change of
    // location led to a second reported load.
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_NE(loaded[0].find(R"("href":"tervox://app/index.html","origin":"tervox://app","invoke":"function")"),
              std::string::npos)
        << loaded[0];
    EXPECT_EQ(probe_details(probe_file("first"), "version"), std::vector<std::string>{R"("0.7.7")"});
    // The rejection is a plain string, not an Error object, which is why the script reports its
    // type as well as its text.
    EXPECT_EQ(probe_details(probe_file("first"), "unknown_command"),
              std::vector<std::string>{R"({"rejected":"string","text":"Command no_such_command not found"})"});
    // The window's theme takes only the two names, exactly.
    EXPECT_EQ(probe_details(probe_file("first"), "theme"),
              (std::vector<std::string>{R"({"theme":"Dark","refused":"Unknown theme"})",
                                        R"({"theme":"system","refused":"Unknown theme"})",
                                        R"({"theme":"dark","answer":null})", R"({"theme":"light","answer":null})"}));
    // The scratch data folder is new for this test, so nothing is stored yet; the script writes
    // the item just after this read.
    EXPECT_EQ(probe_details(probe_file("first"), "stored"), std::vector<std::string>{"null"});
    EXPECT_EQ(probe_details(probe_file("first"), "opened"), std::vector<std::string>{R"("refused")"});
    EXPECT_EQ(probe_details(probe_file("first"), "after_navigation"),
              std::vector<std::string>{R"("tervox://app/index.html")"});
    const auto foreign = probe_details(probe_file("first"), "foreign_call");
    ASSERT_EQ(foreign.size(), 1u);
    // Only a part is looked for, as String(error) may put an error name before the message.
    EXPECT_NE(foreign[0].find("Calls are accepted only from the application's page"), std::string::npos) << foreign[0];
    // The answers went through the script message handler with reply.
    const auto replies = probe_details(probe_file("first"), "reply");
    // The quotes are doubled because the reply is itself JSON text: the version goes out as
    // "0.7.7" with its quotes, and the probe encodes that text once more. Other calls may have
    // left replies too, so one match is enough.
    EXPECT_NE(std::find(replies.begin(), replies.end(), R"("\"0.7.7\"")"), replies.end());
    // Neither the page nor the calls above broke the policy or threw.
    EXPECT_EQ(probe_details(probe_file("first"), "violation"), std::vector<std::string>{});
    // The script catches the refusals it provokes (the unknown command, two theme names, the
    // foreign message), so a line of these kinds would come from something unexpected.
    EXPECT_EQ(probe_details(probe_file("first"), "page_error"), std::vector<std::string>{});
    EXPECT_EQ(probe_details(probe_file("first"), "rejection"), std::vector<std::string>{});
    EXPECT_EQ(probe_details(probe_file("first"), "script_error"), std::vector<std::string>{});
    // The first program has to be gone before the next start, since a second instance on the same
    // data folder ends at once instead of opening a page.
    quit(app);
  }
  {
    // Without the dialog part the script runs to its end unaided. The new name gives this run its
    // own probe file, so its lines do not mix with those of the first run.
    ChildProcess app = ChildProcess::start(probed(program(), "second", kPageScript));
    ASSERT_TRUE(tervox::testing::wait_for_probe(probe_file("second"), "script_done", kHangDetector).has_value())
        << app.err_so_far();
    EXPECT_EQ(probe_details(probe_file("second"), "stored"), std::vector<std::string>{R"("kept from the first run")"});
    quit(app);
  }
}

}  // namespace
}  // namespace tervox::shell::testing

namespace tervox::shell::testing {
namespace {

// Signs in through the form as a user would: requestSubmit runs the form's validation and fires
// its submit event, which submit() would skip. The loop gives the dashboard 600 rounds of 100 ms,
// about 60 seconds, and then goes on either way, so a failed sign-in is reported as shown: false.
// The two nested animation frames let the dashboard be drawn before the test takes its screenshot.
constexpr const char* kSignInScript = R"js(
  const form = document.getElementById('login-form');
  form.elements.email.value = 'window@example.test';
  form.elements.password.value = 'window-password';
  form.requestSubmit();
  const dashboard = document.getElementById('dashboard');
  for (let i = 0; i < 600 && dashboard.hidden; ++i) await new Promise((resolve) => setTimeout(resolve, 100));
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  probe('dashboard', { shown: !dashboard.hidden, version: document.getElementById('app-version').textContent });
)js";

TEST_F(DesktopTest, SigningInThroughThePageAgainstTheServiceShowsTheDashboard) {
  auto service = fake_service::FakeService::start().value();
  service->add_account("window@example.test", "window-password");
  // Points the program at the double and its certificate authority; it must be set before
  // program() builds the environment.
  extra_env_ = {{"TERVOX_SERVICE_URL", service->https_url()}, {"TERVOX_CA_FILE", service->ca_file().string()}};

  ChildProcess app = ChildProcess::start(probed(program(), "sign-in", kSignInScript));
  ASSERT_TRUE(tervox::testing::wait_for_probe(probe_file("sign-in"), "script_done", kHangDetector).has_value())
      << app.err_so_far();
  // Taken before the checks, so the picture is there to look at when one of them fails.
  EXPECT_TRUE(tervox::testing::save_window_screenshot(app.pid(), artifact("signed-in.png")));
  const auto dashboard = probe_details(probe_file("sign-in"), "dashboard");
  ASSERT_EQ(dashboard.size(), 1u);
  EXPECT_NE(dashboard[0].find(R"("shown":true)"), std::string::npos) << dashboard[0];
  // One submission must cause exactly one login request; a form sent twice or a repeated call
  // would show here.
  EXPECT_EQ(service->requests_to("POST", "/api/v1/auth/login").size(), 1u);
  EXPECT_EQ(probe_details(probe_file("sign-in"), "violation"), std::vector<std::string>{});
  quit(app);
}

}  // namespace
}  // namespace tervox::shell::testing
