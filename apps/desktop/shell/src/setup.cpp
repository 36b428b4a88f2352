#include "setup.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "desktop_shell.h"
#include "tervox/account/service.h"
#include "tervox/account/sign_in.h"
#include "tervox/app_state/app_state.h"
#include "tervox/platform/credential_store.h"
#include "tervox/platform/data_dir.h"
#include "tervox/platform/directory.h"
#include "tervox/platform/io_error.h"
#include "tervox/platform/ownership.h"
#include "tervox/queue/queue_app.h"
#include "tervox/queue/start_all.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/updater/handover.h"
#include "tervox/updater/staging.h"
#include "tervox/updater/update_runtime.h"

namespace tervox::shell {

namespace {

// Starts `body` on a detached thread named `name` (at most 15 characters);
// the thread's own failures end with it.
template <class Body>
std::expected<void, std::string> start_thread(const char* name, Body body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      try {
        body();
      } catch (...) {
        // The work of this thread is over; the application goes on without it.
      }
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("unable to start the {} thread: {}", name, e.what()));
  }
}

template <class T>
void register_state(app_state::StateRegistry& registry, std::shared_ptr<T> value) {
  // Each type is registered once, here, on an empty registry: a refusal
  // would be a second set-up, which never happens.
  (void)registry.manage(std::move(value));
}

// A profile folder that another user owns or can write (one an earlier
// release made under a lax umask, say) takes no update, as someone else could
// swap the updates folder in it: said once, on standard error, at the start.
// A folder that cannot even be opened is left to the lock's open, which
// fails with its own text.
void report_shared_profile(const std::filesystem::path& data_dir) {
  auto folder = platform::Folder::open_followed(data_dir);
  if (!folder) return;
  auto alone = platform::writable_only_by_user(*folder);
  if (!alone || *alone) return;
  const std::string line = updater::profile_not_private_text(data_dir) + "\n";
  // Standard error is unbuffered: the line goes out in one write, and one
  // that fails loses only the notice (the update says it again).
  std::fputs(line.c_str(), stderr);
}

}  // namespace

std::expected<platform::FileLock, IoError> open_instance_lock(const std::filesystem::path& data_dir) {
  return platform::FileLock::try_acquire(data_dir / kInstanceLockName);
}

std::expected<Claimed, std::string> claim_instance(DesktopShell& shell) {
  app_state::StateRegistry& registry = shell.registry();

  const std::optional<std::filesystem::path> data_dir = platform::data_dir();
  if (!data_dir) return std::unexpected(std::string(kNoDataDirText));
  if (auto made = platform::make_private_folders(*data_dir); !made) return std::unexpected(made.error().text());
  report_shared_profile(*data_dir);

  auto lock = open_instance_lock(*data_dir);
  if (!lock) {
    if (lock.error().kind() == IoErrorKind::WouldBlock) return Claimed{};
    return std::unexpected(lock.error().text());
  }
  register_state(registry, std::make_shared<platform::FileLock>(std::move(*lock)));

  // A plan that cannot be read never blocks the start: the application
  // starts as it is and the update can be fetched again.
  if (auto handed_over = updater::resume_pending_update(*data_dir / kUpdatesFolderName); handed_over && *handed_over) {
    return Claimed{};
  }
  return Claimed{SetupEnd::Ready, *data_dir};
}

std::expected<void, std::string> setup_app(DesktopShell& shell, const desktop::StartOptions& options,
                                           const std::filesystem::path& data_dir) {
  app_state::StateRegistry& registry = shell.registry();

  std::shared_ptr<platform::CredentialStore> credentials =
      platform::open_system_credential_store(secrets::credential_service_name());
  auto opened = app_state::open_app_state(data_dir, *credentials);
  if (!opened) return std::unexpected(opened.error().text());
  std::shared_ptr<app_state::AppState> app(std::move(*opened));
  register_state(registry, app);
  register_state(registry, std::make_shared<updater::UpdateRuntime>());
  auto secret_state = std::make_shared<secrets::SecretState>(credentials);
  register_state(registry, secret_state);

  const account::AccountService service = account::AccountService::from_settings();
  try {
    register_state(registry, std::make_shared<account::SessionRefresher>(secret_state, service));
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("unable to start the session-refresh thread: {}", e.what()));
  }
  auto runtime = std::make_shared<runtime::SyncRuntime>();
  register_state(registry, runtime);

  if (auto tray = shell.build_tray(data_dir / "icons"); !tray) return std::unexpected(tray.error());

  if (options.start_all) {
    const queue::QueueApp queue_app = queue::make_queue_app(app, secret_state, runtime, service);
    if (auto started = start_thread("tervox-startall", [queue_app] { queue::start_all_worker(queue_app); }); !started) {
      return std::unexpected(started.error());
    }
    if (options.status_file) {
      auto started =
          start_thread("tervox-status", [queue_app, path = *options.status_file, ending = shell.quit_path().ending()] {
            queue::status_report_writer(queue_app, path, ending);
          });
      if (!started) return std::unexpected(started.error());
    }
  }
  return {};
}

}  // namespace tervox::shell
