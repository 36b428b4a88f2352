#pragma once
// The service's state as the double keeps it: accounts and sessions, and the
// drive state of every account.
//
// One account state, as the service keeps it. Every route works on this one
// `State` (under the service mutex), never on a store of its own:
//
//   - A drive file (`FileInfo` in `files`) is the account's file at a place:
//     a root and a path under it, and an area ("plain" or "encrypted"). Uploads
//     name the place by a storage path "<root name>/<rest>" (`place_of`); a
//     batch names the root by id and gives <rest>. A storage path whose first
//     segment names no root of the account keeps a file outside every root
//     (root_id empty), which downloads see and the manifest does not.
//   - Every completed upload (fast, batch item, resumable session, and any
//     route added later that stores content) goes through `store_content`:
//     the first upload makes the file (new id, revision 1), new bytes at the
//     same place make a new revision with a new version record, the same
//     bytes again change nothing ("unchanged"), and bytes at a tombstoned
//     place bring the file back at the next revision with the same id.
//   - The stored bytes of a file are one file under `storage_dir` (`blob`),
//     moved there when the upload completes; nothing large is held in memory.
//   - A tombstone marks the file deleted and raises its revision; the manifest,
//     downloads and `expectation_holds` then treat the place as empty.
//   - Uploads are idempotent by their operation id: `applied_uploads` keeps
//     what each applied upload answered, and a repeat (a retry after a lost
//     reply, a batch sent again) is answered the same without storing again
//     (`repeat_of`, `record_upload`). Tombstones and snapshots keep their own
//     records by operation id.
//   - Files are found by id and by place through indexes, not by a walk over
//     `files`: a file joins `files` only through `add_file_record`, and its
//     id or place (root, area, path, owner) changes only through `move_file`
//     or `change_file`, which keep the indexes.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account_state.h"
#include "tervox/fake_service/drive_state.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/text_hash.h"

namespace tervox::fake_service {

struct AccountRecord {
  std::string id;
  std::string email;
  std::string password;
};

struct SessionRecord {
  std::string account_id;
  bool revoked = false;
};

// A tombstone already carried out, kept by its operation id so that a repeat
// of the same request answers the same without deleting again.
struct TombstoneRecord {
  std::string account_id;
  std::string file_id;
  std::string root_id;
  std::uint64_t expected_revision = 0;
  std::string reply;
};

// A baseline verification in progress or finished, per (root id, area).
struct BaselineRun {
  std::string status = "running";
  std::uint64_t files_total = 0;
  std::uint64_t files_completed = 0;
  std::uint64_t bytes_checked = 0;
  int polls = 0;
};

// Where a storage path puts a drive file: a root and the path under it, or no
// root (`root_id` empty) and the whole storage path.
struct FilePlace {
  std::string root_id;
  std::string path;
};

// The bytes of a completed upload, about to become a drive file's content.
struct NewContent {
  std::string area;
  FilePlace place;
  std::filesystem::path blob;  // taken over: moved into the state folder, or removed
  std::uint64_t original_size = 0;
  std::uint64_t stored_size = 0;
  std::string content_hash;
  std::string blob_sha256;
};

// What `store_content` made of an upload: the drive file as it now is, and
// whether its content changed (false: the same bytes were already stored).
struct StoredContent {
  FileInfo file;
  bool changed = false;
};

// An upload that was applied, as answered: the receipt of a fast upload or a
// session, or the result of a batch item ("stored" or "unchanged").
struct AppliedUpload {
  std::string area;
  std::string storage_path;
  std::string file_id;
  std::uint64_t revision = 0;
  std::optional<std::string> content_hash;
  std::string status;
};

// What an upload's operation id was used for before: nothing, the same area
// and storage path (`applied`, to be answered again), or another place
// (`reused`, to be refused).
struct UploadRepeat {
  const AppliedUpload* applied = nullptr;
  bool reused = false;
};

// What the update channel publishes (update_routes.cpp): the manifest
// document byte for byte, and the program file, stored under the state
// folder (a new file at every publication, so that a download in flight
// keeps the bytes it began with).
struct PublishedUpdate {
  std::optional<std::string> manifest;
  std::filesystem::path program;  // empty: no program published
  std::uint64_t program_size = 0;
  std::string program_sha256;
  std::uint64_t publications = 0;
};

struct State {
  std::map<std::string, AccountRecord> accounts;  // by id
  // By the value of the tervox_session cookie.
  std::map<std::string, SessionRecord> sessions;
  AuthState auth;  // second factors, challenges, session grants

  std::vector<DeviceInfo> devices;                    // in registration order
  std::vector<RootInfo> roots;                        // in creation order
  std::vector<FileInfo> files;                        // in creation order (see the top of this file)
  std::vector<PhotoInfo> photos;                      // the photo libraries, in the order added
  std::map<std::string, TombstoneRecord> tombstones;  // by operation id
  std::vector<SnapshotInfo> snapshots;
  std::vector<ActivityInfo> activities;
  Capabilities capabilities = Capabilities::Announced;
  std::map<std::string, BaselineScript> baseline_scripts;  // by root id
  std::map<std::pair<std::string, std::string>, BaselineRun> baseline_runs;
  // By (account id, operation id).
  std::map<std::pair<std::string, std::string>, AppliedUpload> applied_uploads;
  PublishedUpdate update;
  std::filesystem::path storage_dir;  // stored bytes of the drive files
  std::uint64_t blob_counter = 0;

  // The account of the request's session cookie, when it is known and valid.
  std::optional<std::string> account_of(const Pairs& cookies) const;

  RootInfo* find_root(std::string_view id);
  FileInfo* find_file(std::string_view id);
  // Appends a new drive file to `files` and indexes it.
  FileInfo& add_file_record(FileInfo file);
  // Gives a file another path under its root.
  void move_file(FileInfo& file, std::string path);
  // Runs `change` on a file, which may change anything about it.
  void change_file(FileInfo& file, const std::function<void(FileInfo&)>& change);
  // The root as `account_id` names it: its own root by id, or a root shared
  // with it by "shared-" + id.
  RootInfo* accessible_root(std::string_view account_id, std::string_view named_id);

  // The place of `storage_path` for `account_id` (see the top of this file).
  FilePlace place_of(std::string_view account_id, std::string_view storage_path);
  // The storage path of a file: "<root name>/<path>", or its path outside roots.
  std::string storage_path_of(const FileInfo& file);
  // The file at a place, tombstoned or not; none when nothing was ever stored there.
  FileInfo* file_at(std::string_view account_id, std::string_view area, const FilePlace& place);
  // The live file with stored bytes at `storage_path`, as downloads see it.
  FileInfo* stored_file(std::string_view account_id, std::string_view area, std::string_view storage_path);
  // The revision rule of every upload: an expected revision or file id must
  // name the live file at the place now (revision 0: no live file there).
  static bool expectation_holds(const FileInfo* current, const std::optional<std::uint64_t>& revision,
                                const std::optional<std::string>& file_id);
  // Makes `content` the content of the file at its place (see the top of
  // this file). `account_id` owns a file outside roots.
  StoredContent store_content(const std::string& account_id, NewContent content);
  // A new file name under `storage_dir`.
  std::filesystem::path new_blob_path();

  // Idempotency of uploads by operation id: every route that stores content
  // asks `repeat_of` first and answers a repeat with what it answered first,
  // and records what it stored with `record_upload`.
  UploadRepeat repeat_of(const std::string& account_id, const std::string& operation_id, std::string_view area,
                         std::string_view storage_path) const;
  const AppliedUpload& record_upload(const std::string& account_id, const std::string& operation_id,
                                     const std::string& storage_path, const StoredContent& stored);

 private:
  // Positions in `files`, in creation order, by id and by place key.
  using FileIndex = TextMap<std::vector<std::size_t>>;
  void index_file(std::size_t position);
  void unindex_file(std::size_t position);
  FileIndex files_by_id_;
  FileIndex files_by_place_;
};

}  // namespace tervox::fake_service
