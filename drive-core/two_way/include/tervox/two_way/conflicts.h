#pragma once
// Conflicts that wait for the user's decision, and the list of everything a
// two-way job waits for.
//
// A conflict row per job and path:
//
//   record_conflict (new fingerprint)         resolve_conflict(choice)
//   ──▶ open (resolution NULL) ───────────────▶ decided ("local" | "remote" | "both")
//          ▲                                           │
//          └── record_conflict with another fingerprint┘ (the decision is dropped)
//   The run deletes the row once it has settled the path (`forget_conflict`).
//
// The fingerprint is `operation_id_hash` of "[<local hash as JSON string or
// null>,<server SyncEntry as compact JSON or null>]": the exact pair of
// versions in conflict. The server version is kept as "conflict-<fingerprint>"
// in the job state folder for as long as its row names it: a conflict that is
// replaced or settled takes its copy along (for an encrypted job a copy is
// plaintext).

#include <concepts>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tervox/store/connection.h"
#include "tervox/two_way/client.h"
#include "tervox/two_way/errors.h"
#include "tervox/two_way/records.h"
#include "tervox/two_way/state_store.h"

namespace tervox::two_way {

// The reason of every content conflict's row. A stored key: rows are told
// from blocked files' rows by this very text (`record_blocked_files`), so a
// rewording would take every pending conflict, answered or not, for a
// blocked file that is gone, and delete it at the next run. Never reword it.
inline constexpr std::string_view kConflictReason =
    "Обе стороны изменились либо нет подтверждённой общей версии. Выберите локальную, серверную или сохраните обе";
inline constexpr std::string_view kUnknownResolutionText = "Неизвестное решение конфликта";
inline constexpr std::string_view kConflictNotFoundText = "Конфликт не найден";
// A conflict row names a server copy that does not lie in the job state
// folder: that file is not the job's own and stays where it is.
inline constexpr std::string_view kCopyOutsideStateText =
    "Копия серверной версии конфликта находится вне папки состояния задания и не удалена";

// The conflict's description text and its fingerprint.
[[nodiscard]] std::expected<std::string, TwoWayError> conflict_fingerprint(
    const std::optional<std::string>& local_hash, const std::optional<SyncEntry>& server_entry);

// Files the conflict, or finds it filed: the stored resolution when the row
// holds this very fingerprint (nothing downloaded, nothing written), else the
// server version is downloaded (when there is one), the row replaced with no
// resolution, and none answered. A failed download writes nothing. The copy
// of the replaced row is removed; one outside `state_dir` is left in place
// and refused with kCopyOutsideStateText after the row was replaced.
[[nodiscard]] std::expected<std::optional<std::string>, TwoWayError> record_conflict(
    store::StoreConnection& conn, std::string_view job_id, std::string_view path,
    const std::optional<std::string>& local_hash, const std::optional<SyncEntry>& server_entry,
    const TwoWayClient& client, std::string_view root_id, std::string_view area, const std::filesystem::path& state_dir,
    std::optional<tervox_file::MasterKeyView> master_key);

// Removes the conflict row of a settled path and the server copy it names,
// which must lie in `state_dir`, the job state folder: a copy outside it is
// left in place and refused with kCopyOutsideStateText after the row went.
[[nodiscard]] std::expected<void, TwoWayError> forget_conflict(store::StoreConnection& conn, std::string_view job_id,
                                                               std::string_view path,
                                                               const std::filesystem::path& state_dir);

// A file a run leaves out of the job (its name or its place cannot be
// synced), with the text that names it and says why, as it is shown: each
// component of a path in it isolated (`bidi_isolated_path`), so that a
// direction control in a name cannot reorder the rest of the text, nor the
// rest of the path. It is shown among the job's
// pending items as a conflict row without a server copy whose fingerprint is
// `operation_id_hash` of "blocked|" and the same text with every name quoted
// as it is (NameQuoting::AsIs), the text rows were stored with before names
// were isolated: a row stored then keeps its fingerprint, and any answer
// stored with it. An answer changes nothing: the file comes back into the
// job once the user renames or moves what is in the way.
struct BlockedFile {
  std::string path;
  std::string reason;
  std::string fingerprint;
  friend bool operator==(const BlockedFile&, const BlockedFile&) = default;
};

// How a reason quotes the names in it: isolated for the text shown, as they
// are for the fingerprint.
enum class NameQuoting { Isolated, AsIs };

// The reasons, each naming the file. Stored keys: each text with its names
// as they are is hashed into the fingerprint stored with the file's row, by
// which the next run finds the row and its answer again, so a rewording of
// any of them (or of the «» quoting, or of kInvalidSyncPathText and
// kCaseCollisionText, which two of them begin with) would drop every stored
// answer to such a row. Never reword them; a new wording needs a new reason.
// The texts are defined in conflicts.cpp.
std::string invalid_name_text(std::string_view path, NameQuoting quoting = NameQuoting::Isolated);
std::string case_twins_text(std::string_view path, std::string_view twin, NameQuoting quoting = NameQuoting::Isolated);
std::string not_utf8_text(std::string_view shown, NameQuoting quoting = NameQuoting::Isolated);
std::string too_long_text(std::string_view path, NameQuoting quoting = NameQuoting::Isolated);
std::string folder_in_the_way_text(std::string_view path, NameQuoting quoting = NameQuoting::Isolated);
std::string file_in_the_way_text(std::string_view path, std::string_view blocker,
                                 NameQuoting quoting = NameQuoting::Isolated);
std::string special_file_in_the_way_text(std::string_view path, NameQuoting quoting = NameQuoting::Isolated);

// `operation_id_hash` of "blocked|" and `reason_as_is`: the form of every
// stored blocked row's fingerprint, which must never change.
std::string blocked_fingerprint(std::string_view reason_as_is);

// The blocked file at `path` whose reason `text(quoting)` gives.
template <std::invocable<NameQuoting> Text>
BlockedFile blocked_file(std::string path, const Text& text) {
  return BlockedFile{std::move(path), text(NameQuoting::Isolated), blocked_fingerprint(text(NameQuoting::AsIs))};
}

// Records the run's blocked files as pending items (a row with the same
// fingerprint keeps its answer; a text it was stored with that differs from
// the shown one, as names were quoted before, is replaced) and removes the blocked rows of earlier runs
// whose files are not among them, in one transaction.
[[nodiscard]] std::expected<void, TwoWayError> record_blocked_files(store::StoreConnection& conn,
                                                                    std::string_view job_id,
                                                                    const std::vector<BlockedFile>& blocked);

// Open and decided conflicts by path, then open deletion requests by path.
[[nodiscard]] std::expected<std::vector<SyncConflictItem>, TwoWayError> list_pending(
    const std::filesystem::path& database, std::string_view job_id);

// Stores "local", "remote" or "both"; any other text is refused before the
// store is opened.
[[nodiscard]] std::expected<void, TwoWayError> resolve_conflict(const std::filesystem::path& database,
                                                                std::string_view job_id, std::string_view path,
                                                                std::string_view choice);

}  // namespace tervox::two_way
