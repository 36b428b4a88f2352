#pragma once
// The apply journal: every local change of a two-way run (a download put in
// place, a deletion, a move) is written down as a `two_way_journal` row after
// a backup of the target's content exists, and is then carried out by
// `recover_journal`, the same routine that finishes a row an interrupted run
// left. A row goes only after the file is final and the baseline updated.
//
// Row kinds:          new_hash  stage  entry  new_path
//   content change      set      set    set     NULL
//   deletion            NULL     NULL   NULL    NULL
//   move                set      set    set     set
//
// Recovery of one row (any failure stops recovery; the row and all later
// rows stay):
//
//   target state        content change        deletion                   move
//   holds new_hash      finish                -                          clean source, finish
//   holds old_hash      stage -> target,      approved? delete, finish   -
//   (or absent/NULL)      finish              else ask, stop             (absent) stage -> target,
//                                                                          clean source, finish
//   anything else       stop: changed         stop: changed              stop: changed
//
// A case-only move ("Report.txt" -> "report.txt") whose two spellings name
// one file is a change in place; when they are two different files (a
// case-sensitive file system) it is an ordinary move.
//
// Recovery never restores a backup. Every file operation below the job root
// goes through folders opened without following links (BeneathPath).
//
// Threading: on the two-way run's thread with its connection; the run's lock
// file keeps other processes off the job.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tervox/store/connection.h"
#include "tervox/two_way/errors.h"
#include "tervox/two_way/records.h"

namespace tervox::two_way {

inline constexpr std::string_view kLocalChangedText = "Локальный файл изменён во время синхронизации; повторите сверку";
inline constexpr std::string_view kStagingCorruptText = "Повреждён staging скачивания";
inline constexpr std::string_view kMoveSourceChangedText = "Исходный файл перемещения изменён; сохранены обе копии";
inline constexpr std::string_view kMoveTargetTakenText = "Локальное назначение перемещения занято";
inline constexpr std::string_view kMoveSourceNotExpectedText = "Источник перемещения изменён";
inline constexpr std::string_view kUnfinishedDeletionReason =
    "Осталось незавершённое удаление из прошлого запуска. Разрешить удаление файла с этого ПК?";

// SHA-256 of the text's UTF-8 bytes, 64 lower-case hex.
std::string operation_id_hash(std::string_view text);

// New content for a path: a staged file and the entry it becomes.
struct StagedChange {
  std::filesystem::path stage;
  SyncEntry entry;
};

// Checks that the target is as planned (absent without `expected_hash`,
// holding it otherwise), backs up what is there into `state_dir`, writes the
// journal row and carries it out through `recover_journal`. `change` none is
// a deletion.
[[nodiscard]] std::expected<void, TwoWayError> apply_local_change(store::StoreConnection& conn, std::string_view job_id,
                                                                  const std::filesystem::path& root,
                                                                  std::string_view relative,
                                                                  const std::optional<std::string>& expected_hash,
                                                                  const std::optional<StagedChange>& change,
                                                                  const std::filesystem::path& state_dir);

// A content change of `apply_local_changes`: `change` none is a deletion.
struct PlannedChange {
  std::string relative;
  std::optional<std::string> expected_hash;
  std::optional<StagedChange> change;
};

// Several changes that belong together (two files whose names the server
// swapped: each path takes the other's content), each checked and backed up
// as by `apply_local_change`; their rows are written in one transaction, so
// a crash leaves all of them for the recovery or none.
[[nodiscard]] std::expected<void, TwoWayError> apply_local_changes(store::StoreConnection& conn,
                                                                   std::string_view job_id,
                                                                   const std::filesystem::path& root,
                                                                   std::span<const PlannedChange> changes,
                                                                   const std::filesystem::path& state_dir);

// Applies a move reported by the server: the source goes to a backup in
// `backup_dir`, the journal row is written and carried out; the staged file
// already holds the server's revision.
[[nodiscard]] std::expected<void, TwoWayError> apply_remote_move(
    store::StoreConnection& conn, std::string_view job_id, const std::filesystem::path& root,
    const SyncEntry& old_entry, const std::optional<std::string>& expected_local_hash,
    const std::filesystem::path& staged, const SyncEntry& new_entry, const std::filesystem::path& backup_dir);

// Settles every journal row of the job (see the table above).
[[nodiscard]] std::expected<void, TwoWayError> recover_journal(store::StoreConnection& conn, std::string_view job_id,
                                                               const std::filesystem::path& root);

}  // namespace tervox::two_way
