/*
 * Converts server states and sync entries from and to JSON text, and answers small questions about
 * lists of entries and deletions. A failed conversion comes back as plain text, and a search
 * without a match gives none or false.
 */
#include "tervox/two_way/records.h"

#include <algorithm>

namespace tervox::two_way {

std::expected<ServerState, std::string> read_server_state(std::string_view body) {
  auto state = json::read_record<ServerState>(body);
  if (!state) return std::unexpected(state.error().text());
  return std::move(*state);
}

std::expected<SyncEntry, std::string> read_sync_entry(std::string_view text) {
  auto entry = json::read_record<SyncEntry>(text);
  if (!entry) return std::unexpected(entry.error().text());
  return std::move(*entry);
}

std::expected<std::string, std::string> write_sync_entry(const SyncEntry& entry) {
  auto text = json::write_record(entry);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

// The deletion must be newer than the entry: for an entry at revision 5, a deletion at 5 does not
// count and one at 6 does.
bool deleted_after(const SyncEntry& entry, const std::vector<DeletedEntry>& deleted) {
  return std::ranges::any_of(
      deleted, [&](const DeletedEntry& d) { return d.file_id == entry.file_id && d.revision > entry.revision; });
}

std::optional<DeletedEntry> deleted_revision(const std::vector<DeletedEntry>& deleted, std::string_view file_id) {
  const auto it = std::ranges::find(deleted, file_id, &DeletedEntry::file_id);
  if (it == deleted.end()) return std::nullopt;
  return *it;
}

bool path_in_entries(const std::vector<SyncEntry>& entries, std::string_view path) {
  return std::ranges::find(entries, path, &SyncEntry::path) != entries.end();
}

std::optional<SyncEntry> find_entry_by_path_and_hash(const std::vector<SyncEntry>& entries, std::string_view path,
                                                     const std::optional<std::string>& hash) {
  // Without this, a missing hash would equal the missing hash of an entry and pair contents nobody
  // compared.
  if (!hash) return std::nullopt;
  for (const SyncEntry& e : entries) {
    if (e.path == path && e.hash == hash) return e;
  }
  return std::nullopt;
}

bool entry_changed(const SyncEntry& a, const SyncEntry& b) {
  if (a.revision != b.revision || a.path != b.path) return true;
  // The order of the arguments matters: a hash missing in b is no change, while one present only
  // in b is.
  return b.hash && a.hash != b.hash;
}

// The path of a is not looked at, and two missing hashes count as equal.
bool same_path_and_hash(std::string_view path, const SyncEntry& a, const SyncEntry& b) {
  return b.path == path && a.hash == b.hash;
}

}  // namespace tervox::two_way
