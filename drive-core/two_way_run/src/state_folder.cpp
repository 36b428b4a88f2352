/*
 * Decides from a name alone when an entry of the state folder may go, then deletes what is due.
 * Both sweeps share one routine and differ only in the predicate they pass it. The paths the store
 * still refers to are read before the folder is listed, so a failed read ends the sweep with
 * nothing removed.
 */
#include "state_folder.h"

#include <set>
#include <system_error>

#include "tervox/foundation/expected.h"
#include "tervox/platform/io_error.h"
#include "tervox/two_way/state_store.h"

namespace tervox::two_way_run::internal {
namespace {

namespace fs = std::filesystem;

// When a name of the state folder may go.
enum class Leftover {
  Kept,         // not ours to remove
  AtStart,      // any time no transfer is under way
  AfterPasses,  // once a run needed no other attempt
};

constexpr std::size_t kHashLength = 64;

// Lowercase digits only: a name with uppercase hex is not recognized and so is kept.
bool is_hash(std::string_view text) {
  return text.size() == kHashLength && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> choices) {
  for (const std::string_view choice : choices) {
    if (text == choice) return true;
  }
  return false;
}

Leftover classify(std::string_view name) {
  for (const std::string_view prefix : {std::string_view("download-"), std::string_view("conflict-")}) {
    if (!name.starts_with(prefix) || name.size() < prefix.size() + kHashLength) continue;
    // Both prefixes are 9 characters long, so the hash fills positions 9 to 72 and the suffix
    // starts at 73.
    if (!is_hash(name.substr(prefix.size(), kHashLength))) return Leftover::Kept;
    const std::string_view suffix = name.substr(prefix.size() + kHashLength);
    // The empty suffix is the copy itself; only the paths collected in `sweep` hold back one still
    // in use.
    if (one_of(suffix, {"", ".raw", ".raw.tervox-receipt.json", ".decrypt.tmp"})) return Leftover::AtStart;
    if (one_of(suffix, {".raw.part", ".raw.part.json", ".raw.part.new"})) return Leftover::AfterPasses;
    return Leftover::Kept;
  }
  constexpr std::string_view kUpload = ".upload";
  // The length test (64 + 7 = 71) comes first, as `substr` throws when it starts past the end.
  if (name.size() < kHashLength + kUpload.size() || !is_hash(name.substr(0, kHashLength)) ||
      name.substr(kHashLength, kUpload.size()) != kUpload) {
    return Leftover::Kept;
  }
  const std::string_view suffix = name.substr(kHashLength + kUpload.size());
  if (suffix.empty()) return Leftover::AfterPasses;
  if (one_of(suffix, {".tmp", ".new", ".verify", ".tervox.tmp", ".decrypt.tmp"})) return Leftover::AtStart;
  return Leftover::Kept;
}

// Removes what `due` answers true for, except the copies a journal row
// stages or an open conflict names.
template <class Due>
std::expected<void, TwoWayRunError> sweep(store::StoreConnection& conn, std::string_view job_id, const fs::path& state_dir,
                                       Due due) {
  // Paths compare by their spelling, so a stored path protects a file only if written as
  // `state_dir` plus the name.
  std::set<fs::path> kept;
  for (const auto& row : TERVOX_TRY(two_way::list_journal(conn, job_id))) {
    if (row.stage) kept.insert(fs::path(*row.stage));
  }
  for (const auto& item : TERVOX_TRY(two_way::list_pending_items(conn, job_id))) {
    if (item.remote_copy) kept.insert(fs::path(*item.remote_copy));
  }
  std::error_code ec;
  for (fs::directory_iterator it(state_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!due(classify(it->path().filename().native())) || kept.contains(it->path())) continue;
    std::error_code removed;
    // An entry already gone returns false without an error and is passed over; a real failure ends
    // the sweep, and earlier removals stand.
    if (!fs::remove(it->path(), removed) && removed) return std::unexpected(os_error_text(removed.value()));
  }
  // A folder that cannot be opened or read further also ends the loop, so only this check tells
  // that from a completed listing.
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return {};
}

}  // namespace

std::expected<void, TwoWayRunError> sweep_at_start(store::StoreConnection& conn, std::string_view job_id,
                                                const fs::path& state_dir) {
  return sweep(conn, job_id, state_dir, [](Leftover l) { return l == Leftover::AtStart; });
}

std::expected<void, TwoWayRunError> sweep_after_passes(store::StoreConnection& conn, std::string_view job_id,
                                                    const fs::path& state_dir) {
  // Takes the `AtStart` names too, so temporaries made during the run go now.
  return sweep(conn, job_id, state_dir, [](Leftover l) { return l != Leftover::Kept; });
}

}  // namespace tervox::two_way_run::internal
