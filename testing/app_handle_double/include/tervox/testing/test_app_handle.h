#pragma once
// An application handle without any toolkit, for tests and bridges of the
// command boundary. It owns a registry, keeps a "main thread" queue that the
// test drains, answers the dialogs from scripts and records what was asked of
// it.
//
//   TestAppHandle handle;
//   (void)handle.registry().manage(app_state);  // as the start-up would
//   handle.folder_dialog = [](std::string_view) { return std::optional<std::string>("/tmp/x"); };
//   ... invoke_handler(handle, "choose_folder", Payload{}, respond) ...
//   handle.run_main_until([&] { return answered; });  // runs what run_on_main queued
//
// Thread safety: registry(), run_on_main() and exit() from any thread; the
// dialogs and set_theme() are called on the thread that delivers calls, as
// the real shell does, and their scripts run there.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/app_state/state_registry.h"
#include "tervox/desktop/app_handle.h"

namespace tervox::testing {

class TestAppHandle : public desktop::AppHandle {
 public:
  // What a dialog was opened with.
  struct DialogAsked {
    std::string title;
    std::vector<desktop::FileFilter> filters;  // empty for a folder dialog
  };

  app_state::StateRegistry& registry() override {
    if (fail_registry) throw std::runtime_error("the registry is not reachable");
    return registry_;
  }

  void run_on_main(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      main_tasks_.push_back(std::move(task));
    }
    queued_.notify_all();
  }

  std::optional<std::string> choose_folder(std::string_view title) override {
    dialogs_asked.push_back({std::string(title), {}});
    return folder_dialog ? folder_dialog(title) : std::nullopt;
  }

  std::optional<std::string> choose_file(std::string_view title,
                                         const std::vector<desktop::FileFilter>& filters) override {
    dialogs_asked.push_back({std::string(title), filters});
    return file_dialog ? file_dialog(title) : std::nullopt;
  }

  std::expected<void, Refusal> set_theme(desktop::Theme theme) override {
    if (!has_main_window) return std::unexpected(std::string("Main window unavailable"));
    themes_set.push_back(theme);
    return {};
  }

  void exit(int code) override {
    std::lock_guard lock(mu_);
    exit_codes_.push_back(code);
  }

  // Runs the queued main-thread tasks, waiting for more, until `done()` holds
  // or `limit` has passed (then false: something never answered).
  template <class Done>
  bool run_main_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        // Short slices, so an answer that came another way is seen too.
        if (!queued_.wait_for(lock, std::chrono::milliseconds(10), [&] { return !main_tasks_.empty(); })) {
          if (std::chrono::steady_clock::now() > give_up) return done();
          continue;
        }
        task = std::move(main_tasks_.front());
        main_tasks_.pop_front();
      }
      task();
    }
    return true;
  }

  std::vector<int> exit_codes() const {
    std::lock_guard lock(mu_);
    return exit_codes_;
  }

  // Scripts and records, touched on the delivering thread only.
  std::function<std::optional<std::string>(std::string_view title)> folder_dialog;
  std::function<std::optional<std::string>(std::string_view title)> file_dialog;
  std::vector<DialogAsked> dialogs_asked;
  bool has_main_window = true;
  std::vector<desktop::Theme> themes_set;
  // Makes registry() throw, as a failing handle would, to reach the failure
  // paths of the callers.
  std::atomic<bool> fail_registry{false};

 private:
  app_state::StateRegistry registry_;
  mutable std::mutex mu_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> main_tasks_;  // guarded by mu_
  std::vector<int> exit_codes_;                   // guarded by mu_
};

}  // namespace tervox::testing
