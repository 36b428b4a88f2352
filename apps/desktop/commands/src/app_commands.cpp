// The full backup, the application's own commands, the native dialogs and the
// update.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "command_table.h"
#include "tervox/backup/commands.h"
#include "tervox/updater/update_command.h"

namespace tervox::commands::internal {
namespace {

using app_state::AppState;
using secrets::SecretState;

// Titles are shown to the user as they stand; the page has no part in choosing them.
inline constexpr std::string_view kBackupFolderTitle = "Выберите диск или папку для полной копии";
inline constexpr std::string_view kProfileDatabaseTitle = "Прежний профиль Tervox Sync: drive.sqlite";
inline constexpr std::string_view kUnknownThemeText = "Unknown theme";

// Both states are taken before the request, so an unregistered state is reported even when the
// request is malformed too.
Answer start_full_backup(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto request = TERVOX_TRY(take_request<backup::FullBackupRequest>(call));
  return reply(backup::start_full_backup(*app, *secrets, request));
}

Answer stop_full_backup(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  return reply(backup::stop_full_backup(*app));
}

Answer full_backup_status(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  return reply(backup::full_backup_status(*app));
}

// The answer is JSON text, so the version goes out as a quoted string: "0.7.7" with its quotation
// marks.
Answer app_version(Call&) { return write_result(std::string(desktop::kAppVersion)); }

// A dialog runs a nested main loop, so the page may ask for the same dialog
// again while it is open: that call is answered as a cancel at once, and the
// open dialog answers its own call when it closes.
template <class Show>
Answer with_dialog(std::atomic<bool>& open, Show show) {
  // Test and set in one step: exchange gives back the previous value, so true means a dialog of
  // this command is already open and this call gets `null`.
  if (open.exchange(true)) return std::string(kNothingJson);
  // Resets the flag on every way out, also when `show` throws; otherwise the command would answer
  // `null` from then on. It is built after the check above, so a turned-away call cannot clear the
  // flag of the dialog still open.
  struct Close {
    std::atomic<bool>& open;
    ~Close() { open.store(false); }
  } close{open};
  const std::optional<std::string> chosen = show();
  // A closed dialog gives an empty optional and so `null`, the same answer as the busy case; a
  // chosen path becomes a JSON string.
  return write_result(chosen);
}

Answer choose_folder(Call& call) {
  // One flag per command: an open folder dialog does not turn away choose_backup_folder or
  // choose_profile_database, which hold their own.
  static std::atomic<bool> open{false};
  return with_dialog(open, [&] { return call.app.choose_folder(""); });
}

Answer choose_backup_folder(Call& call) {
  static std::atomic<bool> open{false};
  return with_dialog(open, [&] { return call.app.choose_folder(kBackupFolderTitle); });
}

Answer choose_profile_database(Call& call) {
  static std::atomic<bool> open{false};
  return with_dialog(open, [&] {
    // One filter entry covers both extensions, written without the dot as FileFilter asks.
    return call.app.choose_file(kProfileDatabaseTitle, {desktop::FileFilter{"SQLite", {"sqlite", "db"}}});
  });
}

// The comparison is exact: "dark" and "light" are accepted, while "Dark" or an empty text is
// rejected with kUnknownThemeText before the window is touched.
Answer set_app_theme(Call& call) {
  auto theme = TERVOX_TRY(take_text(call, "theme"));
  if (theme == "dark") return reply(call.app.set_theme(desktop::Theme::Dark));
  if (theme == "light") return reply(call.app.set_theme(desktop::Theme::Light));
  return std::unexpected(std::string(kUnknownThemeText));
}

Taken<Work> download_update(Call& call) {
  // Captures the application handle itself, not `call`: the Call belongs to the worker task and is
  // gone once that task ends, while this work may still be waiting for the blocking pool.
  return Work([&app = call.app] { return reply(updater::download_update_blocking(app)); });
}

// download_update is the one entry here with a null wrapper: a Pool command is reached through
// `prepare`, and the dispatcher does not look at its wrapper.
constexpr Command kCommands[] = {
    {"start_full_backup", Runs::Call, &start_full_backup},
    {"stop_full_backup", Runs::Call, &stop_full_backup},
    {"full_backup_status", Runs::Call, &full_backup_status},
    {"choose_backup_folder", Runs::Call, &choose_backup_folder},
    {"choose_profile_database", Runs::Call, &choose_profile_database},
    {"app_version", Runs::Call, &app_version},
    {"choose_folder", Runs::Call, &choose_folder},
    {"set_app_theme", Runs::Call, &set_app_theme},
    {"download_update", Runs::Pool, nullptr, &download_update},
};

}  // namespace

std::span<const Command> app_commands() { return kCommands; }

}  // namespace tervox::commands::internal
