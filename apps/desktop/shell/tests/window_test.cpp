// The page in the real window, watched by the webview probe: served from the
// page's own scheme under its policy, answering through the invoke
// function, keeping its local storage across a restart, and never leaving
// its origin.

#include "desktop_fixture.h"

namespace tervox::shell::testing {
namespace {

constexpr const char* kPageScript = R"js(
  probe('version', await window.tervoxInvoke('app_version'));
  try {
    probe('unknown_command', await window.tervoxInvoke('no_such_command', { a: 1 }));
  } catch (error) {
    probe('unknown_command', { rejected: typeof error, text: String(error) });
  }
  probe('stored', localStorage.getItem('tervox-window-test'));
  localStorage.setItem('tervox-window-test', 'kept from the first run');
  probe('opened', window.open('https://example.com/') === null ? 'refused' : 'opened');
  location.href = 'https://example.com/';
  await new Promise((resolve) => setTimeout(resolve, 1000));
  probe('after_navigation', location.href);
)js";

TEST_F(DesktopTest, ThePageIsServedFromItsSchemeAnswersCallsAndKeepsItsLocalStorage) {
  {
    ChildProcess app = ChildProcess::start(probed(program(), "first", kPageScript));
    ASSERT_TRUE(tervox::testing::wait_for_probe(probe_file("first"), "script_done", kStartLimit).has_value())
        << app.err_so_far();
    EXPECT_TRUE(tervox::testing::save_window_screenshot(app.pid(), artifact("window.png")));

    const auto loaded = probe_details(probe_file("first"), "loaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_NE(loaded[0].find(R"("href":"tervox://app/index.html","origin":"tervox://app","invoke":"function")"),
              std::string::npos)
        << loaded[0];
    EXPECT_EQ(probe_details(probe_file("first"), "version"), std::vector<std::string>{R"("0.7.7")"});
    EXPECT_EQ(probe_details(probe_file("first"), "unknown_command"),
              std::vector<std::string>{R"({"rejected":"string","text":"Command no_such_command not found"})"});
    EXPECT_EQ(probe_details(probe_file("first"), "stored"), std::vector<std::string>{"null"});
    EXPECT_EQ(probe_details(probe_file("first"), "opened"), std::vector<std::string>{R"("refused")"});
    EXPECT_EQ(probe_details(probe_file("first"), "after_navigation"),
              std::vector<std::string>{R"("tervox://app/index.html")"});
    // The answers went through the script message handler with reply.
    const auto replies = probe_details(probe_file("first"), "reply");
    EXPECT_NE(std::find(replies.begin(), replies.end(), R"("\"0.7.7\"")"), replies.end());
    // Neither the page nor the calls above broke the policy or threw.
    EXPECT_EQ(probe_details(probe_file("first"), "violation"), std::vector<std::string>{});
    EXPECT_EQ(probe_details(probe_file("first"), "page_error"), std::vector<std::string>{});
    EXPECT_EQ(probe_details(probe_file("first"), "rejection"), std::vector<std::string>{});
    EXPECT_EQ(probe_details(probe_file("first"), "script_error"), std::vector<std::string>{});
    quit(app);
  }
  {
    ChildProcess app = ChildProcess::start(probed(program(), "second", kPageScript));
    ASSERT_TRUE(tervox::testing::wait_for_probe(probe_file("second"), "script_done", kStartLimit).has_value())
        << app.err_so_far();
    EXPECT_EQ(probe_details(probe_file("second"), "stored"), std::vector<std::string>{R"("kept from the first run")"});
    quit(app);
  }
}

}  // namespace
}  // namespace tervox::shell::testing
