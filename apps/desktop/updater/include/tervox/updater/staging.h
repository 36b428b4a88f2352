#pragma once
// Staging a verified update: the new program is downloaded into the
// "updates" folder of the data directory, checked against its manifest, and
// an installation plan is written for the installer.
//
// The updates folder holds:
//   tervox-sync-<version>.exe        the staged program, executable only once verified
//   tervox-sync-<version>.exe.part   its download (0600), left behind by a failed one
//   pending-update.json              the plan (`Pending`), written through
//                                    pending-update.json.tmp, flushed, renamed
//   last-update.json                 the result of the last installation (update_command.h)
// The folder, and the profile's folders above it that staging makes, are
// made for this user alone (0700, whatever the umask). Every step that
// trusts what it holds (staging, the hand-over, the launch of the installer,
// the installer) opens it once, refuses it, the plan or the staged program
// when another user owns it or the group or others can write it, refuses it
// too when the profile folder that holds it is not this user's alone, and
// then works only through that open folder.
// Beside the running program, for the moment of a check that its folder can
// be written: "<program name>.exe.update-probe-<pid>" (a name ending in ".exe"
// loses that ending first, as with every name formed from the program's).
//
// Plan format: one JSON object, keys in this order
//   {"source": "<canonical staged program>", "target": "<canonical program to replace>",
//    "parent_pid": <the application process to wait for>, "manifest": {<Manifest>}}
// all four required when read, other keys skipped; both paths absolute.
// Staging writes it pretty (two spaces per level); the start-up hand-over
// rewrites it compact, in the same crash-safe steps. A file of more than
// 64 KiB is no plan and is never read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tervox/json/record.h"
#include "tervox/platform/file.h"
#include "tervox/updater/errors.h"
#include "tervox/updater/manifest.h"
#include "tervox/updater/update_config.h"

namespace tervox::updater {

inline constexpr std::string_view kUpdatesFolderName = "updates";
inline constexpr std::string_view kPlanFileName = "pending-update.json";
inline constexpr std::string_view kResultFileName = "last-update.json";

inline constexpr std::string_view kSizeMismatchText = "Размер обновления не совпадает";
// Followed by the HTTP failure's text.
inline constexpr std::string_view kDownloadFailedPrefix = "Скачивание обновления: ";
inline constexpr std::string_view kNotAProgramText = "Обновление не является Linux-программой";
inline constexpr std::string_view kHashMismatchText = "Контрольная сумма обновления не совпадает";
inline constexpr std::string_view kDownloadTooLargeText = "Скачанное обновление больше ожидаемого";
inline constexpr std::string_view kDownloadUnverifiedText = "Не удалось проверить целостность скачанного обновления";
inline constexpr std::string_view kProgramFolderLockedText =
    "Нет доступа к каталогу программы для установки обновления";
// The updates folder, the plan or the staged program belongs to another user
// or can be written by the group or by others: nothing there is trusted.
inline constexpr std::string_view kNotPrivateText =
    "Обновление отклонено: папка обновлений, план или программа обновления доступны для записи другим пользователям";

// The profile folder `profile` that holds the updates folder belongs to
// another user or can be written by the group or by others, who could put a
// folder of theirs in place of the updates folder: no update works in it.
std::string profile_not_private_text(const std::filesystem::path& profile);

struct Pending {
  std::string source;
  std::string target;
  std::uint32_t parent_pid = 0;
  Manifest manifest;
};

constexpr auto describe_record(json::Tag<Pending>) {
  using P = Pending;
  return json::record<P>("Pending", json::field<&P::source>("source"), json::field<&P::target>("target"),
                         json::field<&P::parent_pid>("parent_pid"), json::field<&P::manifest>("manifest"));
}

// "tervox-sync-<version>.exe" in `updates_dir`, the version as written.
std::filesystem::path staged_program_path(const std::filesystem::path& updates_dir, std::string_view version);

// The file at `path` is the program the manifest describes: the manifest is
// valid, the size is `exe_bytes`, the file starts with the ELF magic and its
// SHA-256 is `exe_sha256` (either case). The first failure.
[[nodiscard]] std::expected<void, UpdateError> verify_update_binary(const std::filesystem::path& path,
                                                                    const Manifest& manifest,
                                                                    const UpdaterConfig& config);

// The same check of the program open at `file`: the size, the first bytes
// and the hash are read through that descriptor, so that the program it
// holds is the one that was checked, whatever its name names meanwhile.
[[nodiscard]] std::expected<void, UpdateError> verify_update_file(const platform::File& file, const Manifest& manifest,
                                                                  const UpdaterConfig& config);

// Stages the update of `manifest` in `updates_dir` (created when missing,
// only for this user) and answers the path of the written plan. An updates
// folder that another user owns or that the group or others can write is
// refused (kNotPrivateText). A staged program that already
// matches the manifest is used without asking the service. Nothing done
// before a failure is undone (see the file list above for what stays).
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> stage_update(const std::filesystem::path& updates_dir,
                                                                             const Manifest& manifest,
                                                                             const UpdaterConfig& config);

}  // namespace tervox::updater
