#pragma once
// The service's view of a two-way folder: `ServerState` (one snapshot of a
// remote root in one storage area), `SyncEntry` (one version of one file, also
// the stored form of the last agreed version) and `DeletedEntry`.
//
// Reading: one JSON value of the record, in object form (keys exact, unknown
// keys skipped, a repeated key refused, the first missing required key in
// declared order reported) or positional array form (every field present,
// "hash" included, null allowed); only white space may follow. Integers are
// JSON integer literals from 0 to 2^64-1: sign, fraction and exponent are
// refused. Failure texts are those of the strict record reader
// (tervox/json/record.h), e.g. "missing field `cursor` at line 1 column 40".
//
// Writing (`write_sync_entry`): compact JSON, keys "file_id", "revision",
// "path", "size", "hash" in that order, "hash" as null when absent, control
// characters escaped (\b \t \n \f \r or \u00xx in lower-case hexadecimal),
// every other character written unchanged. Reading a written entry gives the
// same entry back.
//
// Plain values: nothing here refers to the store or keeps state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/json/record.h"

namespace tervox::two_way {

struct SyncEntry {
  std::string file_id;
  std::uint64_t revision = 0;
  std::string path;  // relative to the root, '/'-separated
  std::uint64_t size = 0;
  std::optional<std::string> hash;  // SHA-256 of the plain content, 64 lower-case hex
  friend bool operator==(const SyncEntry&, const SyncEntry&) = default;
};

struct DeletedEntry {
  std::string file_id;
  std::uint64_t revision = 0;
  friend bool operator==(const DeletedEntry&, const DeletedEntry&) = default;
};

struct ServerState {
  std::string root_id;
  std::string area;
  std::uint64_t cursor = 0;
  bool complete = false;
  std::vector<SyncEntry> items;
  std::vector<DeletedEntry> deleted;
  friend bool operator==(const ServerState&, const ServerState&) = default;
};

constexpr auto describe_record(json::Tag<SyncEntry>) {
  return json::record<SyncEntry>("SyncEntry", json::field<&SyncEntry::file_id>("file_id"),
                                 json::field<&SyncEntry::revision>("revision"), json::field<&SyncEntry::path>("path"),
                                 json::field<&SyncEntry::size>("size"), json::field<&SyncEntry::hash>("hash"));
}

constexpr auto describe_record(json::Tag<DeletedEntry>) {
  return json::record<DeletedEntry>("DeletedEntry", json::field<&DeletedEntry::file_id>("file_id"),
                                    json::field<&DeletedEntry::revision>("revision"));
}

constexpr auto describe_record(json::Tag<ServerState>) {
  return json::record<ServerState>(
      "ServerState", json::field<&ServerState::root_id>("root_id"), json::field<&ServerState::area>("area"),
      json::field<&ServerState::cursor>("cursor"), json::field<&ServerState::complete>("complete"),
      json::field<&ServerState::items>("items"), json::field<&ServerState::deleted>("deleted"));
}

// The reader's failure text (with line and column) on failure.
[[nodiscard]] std::expected<ServerState, std::string> read_server_state(std::string_view body);
[[nodiscard]] std::expected<SyncEntry, std::string> read_sync_entry(std::string_view text);
// Fails only for texts that are not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> write_sync_entry(const SyncEntry& entry);

// Record comparisons of the two-way plan; every comparison of paths, ids and
// hashes is byte for byte.
//
// True when some deletion names the entry's file with a later revision.
bool deleted_after(const SyncEntry& entry, const std::vector<DeletedEntry>& deleted);
// The first deletion of `file_id`, if any.
std::optional<DeletedEntry> deleted_revision(const std::vector<DeletedEntry>& deleted, std::string_view file_id);
bool path_in_entries(const std::vector<SyncEntry>& entries, std::string_view path);
// The first entry at `path` whose hash is present and equals `hash`; none
// when no hash is given.
std::optional<SyncEntry> find_entry_by_path_and_hash(const std::vector<SyncEntry>& entries, std::string_view path,
                                                     const std::optional<std::string>& hash);
// True when the revisions or paths differ, or `b` has a hash that `a` lacks
// or holds differently. File id and size are not compared.
bool entry_changed(const SyncEntry& a, const SyncEntry& b);
// True when `b` lies at `path` and the hashes of `a` and `b` are equal (both
// absent counts as equal).
bool same_path_and_hash(std::string_view path, const SyncEntry& a, const SyncEntry& b);

}  // namespace tervox::two_way
