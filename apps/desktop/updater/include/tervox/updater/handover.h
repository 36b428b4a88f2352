#pragma once
// The two places where the program hands over to the installer: the start-up,
// which starts the installer for a staged update, and the installer role
// itself ("--apply-update" followed by the plan path).
//
// Program files beside the installed program `<dir>/<name>` while it is
// replaced (a name ending in ".exe" loses that ending first):
//   <name>.exe.installing             the verified copy of the staged program,
//                                     flushed before it takes the program's name
//   <name>.previous-<unix ms>.exe     the previous program, never deleted here
// Installation, each step leaving a program that runs under the program's name:
//   copy staged -> .exe.installing (flushed), verify the copy
//   -> the previous program gets its backup name as a second name
//   -> the copy is renamed over the program (one atomic step).
// When the new program cannot be started, the backup is renamed back over it.
//
// The installer is one process of its own, single-threaded; it changes the
// program files only after the application process has ended.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/updater/errors.h"
#include "tervox/updater/manifest.h"
#include "tervox/updater/update_config.h"

namespace tervox::updater {

inline constexpr std::string_view kOtherProgramText = "Обновление ожидает другую программу";
inline constexpr std::string_view kInstallerMismatchText = "Установщик не совпадает с проверенным обновлением";
inline constexpr std::string_view kBadProcessText = "Неверный процесс обновления";
inline constexpr std::string_view kCannotWatchText = "Не удалось дождаться закрытия программы";
inline constexpr std::string_view kStillRunningText = "Программа не завершилась для установки обновления";
inline constexpr std::string_view kBadFolderText = "Неверный каталог программы";
inline constexpr std::string_view kBadProgramPathText = "Неверный путь программы";
inline constexpr std::string_view kNotAPlanText = "Файл не является планом обновления этой программы";
// The plan's target resolves to another file after the wait for the
// application than before it: a link in its path was changed meanwhile.
inline constexpr std::string_view kTargetMovedText =
    "Путь программы изменился во время ожидания; обновление не установлено";
// Followed by the system's text of the failed start.
inline constexpr std::string_view kRolledBackPrefix = "Не удалось запустить новую версию; выполнен откат: ";
// Followed by the system's text of the failed rename.
inline constexpr std::string_view kInstallCancelledPrefix = "Установка отменена, восстановлена прежняя версия: ";

// True when the installer has been started for a staged update in
// `updates_dir` and the application must end now; false when there is
// nothing to hand over (no plan, a plan not newer than this program, or a
// plan whose installation is already recorded as failed). The caller drops
// an error and starts normally. The plan is never deleted here. The updates
// folder is opened and checked once and everything is read and written
// through it (update_files.h): an updates folder, plan or staged program
// that another user owns or that the group or others can write is refused
// (kNotPrivateText), as is every update of a profile folder that is not this
// user's alone (profile_not_private_text), and a plan whose target is not an
// absolute path (kBadProgramPathText). A plan or a result of more than
// 64 KiB is never read.
[[nodiscard]] std::expected<bool, UpdateError> resume_pending_update(const std::filesystem::path& updates_dir);
[[nodiscard]] std::expected<bool, UpdateError> resume_pending_update(const std::filesystem::path& updates_dir,
                                                                     const UpdaterConfig& config);

// The installer role: installs the update that the plan at `plan_path`
// describes, starts the installed program and records the outcome beside the
// plan. `launched_by` is the program that started this installer (the
// argument after the plan path); the plan's target must be that program.
// Without it (the releases before this one do not pass it) the target is
// taken as their launch checked it.
//
// Only a plan of ours is acted on or deleted: the file "pending-update.json"
// of the profile's own updates folder (`UpdaterConfig::updates_dir`), a
// regular file that reads as a plan for a program staged in that folder.
// The folder is opened and checked once, and the plan, the result and the
// staged program are used only through it. Anything else is left as it is: a
// file in that folder with the failure recorded there; a folder that is
// refused, or any other path, with nothing written at all. Then the answer
// is the text for standard error.
//
// The plan's target (an absolute path; kBadProgramPathText otherwise) is
// resolved once, before the wait for the application, and its folder opened
// then and held: the copy, the backup, the rename and the start of the new
// program (by its descriptor) all work in that folder. When the target's
// path leads to another folder after the wait (a link in it changed, a
// folder renamed), nothing is installed and nothing is started
// (kTargetMovedText).
//
// On a failure of a plan of ours the outcome is recorded and the plan
// deleted. When the plan passed every check (this installer is its verified
// program, its target the program that started it), the program under the
// target name in the held folder (the previous one after a rollback) is
// started again, unless the target moved during the wait; otherwise nothing
// is.
std::optional<std::string> apply_update(const std::filesystem::path& plan_path,
                                        const std::optional<std::filesystem::path>& launched_by);
std::optional<std::string> apply_update(const std::filesystem::path& plan_path,
                                        const std::optional<std::filesystem::path>& launched_by,
                                        const UpdaterConfig& config);

// Waits (at most `config.parent_exit_limit`) for the process `pid` to end; a
// process that no longer exists has ended.
[[nodiscard]] std::expected<void, UpdateError> wait_for_parent_exit(std::uint32_t pid, const UpdaterConfig& config);

// Replaces the program `target` (absolute, an existing regular file with an
// execute bit, not a link) by the verified `staged` program, keeping the
// previous one under its backup name; answers the backup's path. The
// target's folder is opened once and every step made in it.
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> install_update_binary(
    const std::filesystem::path& staged, const std::filesystem::path& target, const Manifest& manifest,
    const UpdaterConfig& config);

}  // namespace tervox::updater
