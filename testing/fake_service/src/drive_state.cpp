// Scripting of the drive state from tests, and the state's lookups.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "blob_files.h"
#include "impl.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/timestamps.h"

namespace tervox::fake_service {
namespace {

// Copies the record's present revision, path and sizes under a fresh id and the current time, so
// callers update those fields first and append the version last.
FileVersion version_of(const FileInfo& f) {
  return FileVersion{new_random_id(), f.root_id,     f.revision,         f.path,
                     f.original_size, f.stored_size, utc_timestamp_now()};
}

}  // namespace

// Ids are compared exactly and an unknown one gives null. The pointer leads into roots itself, so
// what share_root or update_root changes through it stays changed.
RootInfo* State::find_root(std::string_view id) {
  const auto it = std::ranges::find(roots, id, &RootInfo::id);
  return it == roots.end() ? nullptr : &*it;
}

namespace {

// One text per place, told apart by the lengths of its parts: the root, the
// area, the owning account for a file outside roots (a root's files belong to
// its owner whoever uploads them), and the path.
std::string place_key(std::string_view root_id, std::string_view area, std::string_view account_id,
                      std::string_view path) {
  std::string key;
  // The extra 24 bytes leave room for the lengths and colons. It is only an estimate, and a longer
  // key simply grows the string.
  key.reserve(root_id.size() + area.size() + account_id.size() + path.size() + 24);
  const auto part = [&](std::string_view text) {
    key += std::to_string(text.size());
    key += ':';
    key += text;
  };
  part(root_id);
  part(area);
  // For account "acc", area "drive" and path "a/b" outside any root the key is
  // "0:5:drive3:acca/b". In root "r1" it is "2:r15:drivea/b", the same for every account that can
  // reach the root.
  if (root_id.empty()) part(account_id);
  // The path comes last and needs no length: everything before it is measured, so the rest of the
  // key can only be the path.
  key += path;
  return key;
}

std::string place_key_of(const FileInfo& f) { return place_key(f.root_id, f.area, f.account_id, f.path); }

}  // namespace

// Enters one position of files in both indexes. Positions are stored instead of pointers because
// they stay right when the vector grows and moves its records.
void State::index_file(std::size_t position) {
  const FileInfo& f = files[position];
  // The braced list compiles only while both indexes share one map type.
  for (auto [index, key] : {std::pair{&files_by_id_, f.id}, std::pair{&files_by_place_, place_key_of(f)}}) {
    std::vector<std::size_t>& at = (*index)[key];
    // Keeps each list ascending, so inserting 4 into {2, 7} gives {2, 4, 7}. Lookups take the
    // front, which is the earliest added record when several share an id or a place.
    at.insert(std::ranges::upper_bound(at, position), position);
  }
}

// Computes the keys from the record as it is now, so it has to run before the id, root, area,
// account or path changes. Afterwards the old entry could no longer be found.
void State::unindex_file(std::size_t position) {
  const FileInfo& f = files[position];
  for (auto [index, key] : {std::pair{&files_by_id_, f.id}, std::pair{&files_by_place_, place_key_of(f)}}) {
    const auto it = index->find(key);
    if (it == index->end()) continue;
    std::erase(it->second, position);
    // No empty list may stay behind, since find_file and file_at read front() of whatever list
    // they find.
    if (it->second.empty()) index->erase(it);
  }
}

// The push can move all records, so pointers and references into files taken earlier must not be
// used after this call. The returned reference holds until the next addition.
FileInfo& State::add_file_record(FileInfo file) {
  files.push_back(std::move(file));
  index_file(files.size() - 1);
  return files.back();
}

void State::move_file(FileInfo& file, std::string path) {
  change_file(file, [&](FileInfo& f) { f.path = std::move(path); });
}

// The one way to alter fields that the indexes are built from: out under the old keys, change, in
// under the new ones. The file must be an element of files, because its position is worked out
// from its address.
void State::change_file(FileInfo& file, const std::function<void(FileInfo&)>& change) {
  const auto position = static_cast<std::size_t>(&file - files.data());
  unindex_file(position);
  change(file);
  index_file(position);
}

// Deleted records are found too, so callers that need a live file check the flag themselves.
FileInfo* State::find_file(std::string_view id) {
  const auto it = files_by_id_.find(id);
  return it == files_by_id_.end() ? nullptr : &files[it->second.front()];
}

// Splits a path as the account sees it into a root and the path inside it. "Photos/2024/a.jpg"
// becomes the id of the root Photos plus "2024/a.jpg" if the account owns such a root or has it
// shared.
FilePlace State::place_of(std::string_view account_id, std::string_view storage_path) {
  const std::size_t slash = storage_path.find('/');
  // Both the name and the remainder must be non-empty, so "a.txt", "/a.txt" and "Photos/" are
  // taken as paths outside roots.
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < storage_path.size()) {
    const std::string_view name = storage_path.substr(0, slash);
    const RootInfo* shared = nullptr;
    for (const RootInfo& r : roots) {
      if (r.name != name) continue;
      // An owned root wins at once, even when a shared root of the same name stands earlier in the
      // list. A shared one is only remembered until the loop has seen them all.
      if (r.owner_account_id == account_id) return FilePlace{r.id, std::string(storage_path.substr(slash + 1))};
      if (shared == nullptr && std::ranges::find(r.shared_with, account_id) != r.shared_with.end()) shared = &r;
    }
    if (shared != nullptr) return FilePlace{shared->id, std::string(storage_path.substr(slash + 1))};
  }
  // With no matching root the whole path is kept, first folder included, and the empty root id
  // marks it as outside roots.
  return FilePlace{"", std::string(storage_path)};
}

// The reverse of place_of: puts the root's name back in front of the path. A root id that is not
// found gives an empty name, hence "/a.txt" for "a.txt".
std::string State::storage_path_of(const FileInfo& file) {
  if (file.root_id.empty()) return file.path;
  const RootInfo* root = find_root(file.root_id);
  return (root != nullptr ? root->name : std::string()) + "/" + file.path;
}

// The account takes part in the key only when the place has no root. Deleted records are returned
// as well, which store_content relies on to continue their revisions.
FileInfo* State::file_at(std::string_view account_id, std::string_view area, const FilePlace& place) {
  const auto it = files_by_place_.find(place_key(place.root_id, area, account_id, place.path));
  return it == files_by_place_.end() ? nullptr : &files[it->second.front()];
}

// Narrower than file_at: a deleted file, or one whose revision was scripted without bytes, counts
// as absent here.
FileInfo* State::stored_file(std::string_view account_id, std::string_view area, std::string_view storage_path) {
  FileInfo* f = file_at(account_id, area, place_of(account_id, storage_path));
  return f != nullptr && !f->deleted && !f->blob.empty() ? f : nullptr;
}

// Checks a caller's optional preconditions; one that is not set always passes. Revision 0 stands
// for "no live file", so for a file deleted at revision 5 an expected 0 holds and an expected 5
// fails.
bool State::expectation_holds(const FileInfo* current, const std::optional<std::uint64_t>& revision,
                              const std::optional<std::string>& file_id) {
  const bool live = current != nullptr && !current->deleted;
  if (revision && *revision != (live ? current->revision : 0)) return false;
  if (file_id && (!live || current->id != *file_id)) return false;
  return true;
}

// Only makes up a name; creating the file is left to the caller. The counter keeps names from one
// State apart, and the random part does so between runs that share a folder.
std::filesystem::path State::new_blob_path() {
  return storage_dir / ("blob-" + std::to_string(++blob_counter) + "-" + new_random_id().substr(0, 8));
}

// Takes over the received file at content.blob: it is either removed as a duplicate or becomes the
// record's blob. The result tells whether a new revision came about.
StoredContent State::store_content(const std::string& account_id, NewContent content) {
  FileInfo* f = file_at(account_id, content.area, content.place);
  // Content equal to the live file's adds no revision. A deleted file never matches, so uploading
  // the same bytes again brings it back.
  if (f != nullptr && !f->deleted && f->blob_sha256 == content.blob_sha256 && f->content_hash == content.content_hash &&
      f->original_size == content.original_size) {
    remove_quietly(content.blob);
    return StoredContent{*f, false};
  }
  // A deleted record at this place is reused: deleted at revision 4, it comes back as 5. A new
  // record starts at 0 and is raised to 1 below.
  if (f == nullptr) {
    const RootInfo* root = content.place.root_id.empty() ? nullptr : find_root(content.place.root_id);
    FileInfo created;
    created.id = new_random_id();
    created.root_id = content.place.root_id;
    created.area = content.area;
    created.path = content.place.path;
    // Files in a root belong to its owner, whoever uploads them. The uploader is entered only when
    // there is no root or it is not found.
    created.account_id = root != nullptr ? root->owner_account_id : account_id;
    created.revision = 0;
    f = &add_file_record(std::move(created));
  }
  remove_quietly(f->blob);
  f->revision += 1;
  f->deleted = false;
  f->original_size = content.original_size;
  f->stored_size = content.stored_size;
  f->content_hash = content.content_hash;
  f->blob_sha256 = content.blob_sha256;
  f->blob = new_blob_path();
  std::error_code ec;
  std::filesystem::rename(content.blob, f->blob, ec);
  if (ec) {
    // The received bytes stay where they were and are served from there.
    f->blob = content.blob;
  }
  // Comes after all the updates above, because the version copies the new revision and sizes from
  // the record.
  f->versions.push_back(version_of(*f));
  return StoredContent{*f, true};
}

// Looks for an earlier upload under the same operation id. An unseen id gives an empty result, the
// same target gives the recorded outcome, and a different area or path sets the flag that the id
// was reused for something else.
UploadRepeat State::repeat_of(const std::string& account_id, const std::string& operation_id, std::string_view area,
                              std::string_view storage_path) const {
  const auto it = applied_uploads.find({account_id, operation_id});
  if (it == applied_uploads.end()) return {};
  if (it->second.area != area || it->second.storage_path != storage_path) return UploadRepeat{nullptr, true};
  return UploadRepeat{&it->second, false};
}

// Stores the outcome that repeat_of hands back when the operation is sent again. A second record
// under the same account and operation replaces the first.
const AppliedUpload& State::record_upload(const std::string& account_id, const std::string& operation_id,
                                          const std::string& storage_path, const StoredContent& stored) {
  return applied_uploads[{account_id, operation_id}] =
             AppliedUpload{stored.file.area,         storage_path,
                           stored.file.id,           stored.file.revision,
                           stored.file.content_hash, stored.changed ? "stored" : "unchanged"};
}

// A plain id works only for the owner, and "shared-" plus the id only for accounts in shared_with.
// Null covers both an unknown root and a refused one, so callers cannot tell them apart.
RootInfo* State::accessible_root(std::string_view account_id, std::string_view named_id) {
  if (named_id.starts_with("shared-")) {
    // 7 is the length of "shared-", so "shared-abc" looks up "abc".
    RootInfo* root = find_root(named_id.substr(7));
    if (root == nullptr || std::ranges::find(root->shared_with, account_id) == root->shared_with.end()) return nullptr;
    return root;
  }
  RootInfo* root = find_root(named_id);
  return root != nullptr && root->owner_account_id == account_id ? root : nullptr;
}

std::string FakeService::add_root(const std::string& account_id, std::string name, std::string mode) {
  std::lock_guard lock(impl_->mu);
  RootInfo root;
  root.id = new_random_id();
  root.owner_account_id = account_id;
  root.name = std::move(name);
  root.mode = std::move(mode);
  root.created_at = root.updated_at = utc_timestamp_now();
  impl_->state.roots.push_back(root);
  return root.id;
}

// An unknown root is ignored. Sharing twice enters the account twice, which changes nothing for
// lookups that only ask whether it is listed.
void FakeService::share_root(const std::string& root_id, const std::string& account_id) {
  std::lock_guard lock(impl_->mu);
  if (RootInfo* root = impl_->state.find_root(root_id)) root->shared_with.push_back(account_id);
}

// The change runs with the lock held, so it should not call back into the service. Renaming a root
// needs no new index, since files are keyed by root id and place_of reads the name afresh.
void FakeService::update_root(const std::string& root_id, const std::function<void(RootInfo&)>& change) {
  std::lock_guard lock(impl_->mu);
  if (RootInfo* root = impl_->state.find_root(root_id)) change(*root);
}

std::optional<RootInfo> FakeService::root(const std::string& root_id) const {
  std::lock_guard lock(impl_->mu);
  if (RootInfo* root = impl_->state.find_root(root_id)) return *root;
  return std::nullopt;
}

std::vector<RootInfo> FakeService::roots_of(const std::string& account_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RootInfo> owned;
  for (const RootInfo& r : impl_->state.roots) {
    if (r.owner_account_id == account_id) owned.push_back(r);
  }
  return owned;
}

std::vector<DeviceInfo> FakeService::devices_of(const std::string& account_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<DeviceInfo> devices;
  for (const DeviceInfo& d : impl_->state.devices) {
    if (d.account_id == account_id) devices.push_back(d);
  }
  return devices;
}

// Creates a separate record even if the place is already taken; lookups by place then go on
// returning the earlier one.
std::string FakeService::add_file(const FileSpec& spec) {
  FileInfo f;
  f.id = new_random_id();
  f.root_id = spec.root_id;
  f.area = spec.area;
  f.path = spec.path;
  // A stated size wins over the content's. With content "abc", size 0 gives 3, while size 10 gives
  // an original size of 10 and a stored size of 3.
  f.original_size = spec.size != 0 || !spec.content ? spec.size : spec.content->size();
  f.content_hash = spec.content_hash;
  f.revision = 1;
  f.stored_size = spec.stored_size != 0 ? spec.stored_size : f.original_size;
  std::lock_guard lock(impl_->mu);
  State& state = impl_->state;
  if (const RootInfo* root = state.find_root(spec.root_id)) f.account_id = root->owner_account_id;
  // A file without content is a record only: stored_bytes returns nothing for it and stored_file
  // passes it over.
  if (spec.content) {
    f.stored_size = spec.content->size();  // downloads serve exactly these bytes
    f.blob = state.new_blob_path();
    f.blob_sha256 = sha256_hex(*spec.content);
    if (!write_file(f.blob, *spec.content)) f.blob.clear();
  }
  f.versions.push_back(version_of(f));
  return state.add_file_record(std::move(f)).id;
}

// The lock covers just the lookup and the copy of the path; the disk is read after it is released,
// so other requests need not wait for it.
std::optional<std::string> FakeService::stored_bytes(const std::string& file_id) const {
  std::filesystem::path blob;
  {
    std::lock_guard lock(impl_->mu);
    const FileInfo* f = impl_->state.find_file(file_id);
    if (f == nullptr || f->blob.empty()) return std::nullopt;
    blob = f->blob;
  }
  return read_file(blob);
}

std::optional<FileInfo> FakeService::file_at(const std::string& account_id, const std::string& area,
                                             const std::string& storage_path) const {
  std::lock_guard lock(impl_->mu);
  State& state = impl_->state;
  if (FileInfo* f = state.file_at(account_id, area, state.place_of(account_id, storage_path))) return *f;
  return std::nullopt;
}

// Scripts a newer revision of which only size and hash are known. It returns the new revision, or
// 0 for an unknown file. Id and place stay the same, so the indexes need no update.
std::uint64_t FakeService::add_file_revision(const std::string& file_id, std::uint64_t size,
                                             std::optional<std::string> content_hash) {
  std::lock_guard lock(impl_->mu);
  FileInfo* f = impl_->state.find_file(file_id);
  if (f == nullptr) return 0;
  f->revision += 1;
  f->original_size = size;
  f->stored_size = size;
  f->content_hash = std::move(content_hash);
  // The scripted revision has no stored bytes.
  remove_quietly(f->blob);
  // The empty path is what stored_file and stored_bytes take to mean that there are no bytes.
  f->blob.clear();
  f->blob_sha256.clear();
  f->deleted = false;
  f->versions.push_back(version_of(*f));
  return f->revision;
}

// Versions hold sizes but no bytes, so the caller supplies the old content. Restoring revision 2
// of a file at 5 gives revision 6; an unknown file or revision, another size or a failed write
// gives 0.
std::uint64_t FakeService::restore_version(const std::string& file_id, std::uint64_t revision,
                                           std::string_view content) {
  std::lock_guard lock(impl_->mu);
  State& state = impl_->state;
  FileInfo* f = state.find_file(file_id);
  if (f == nullptr) return 0;
  const auto kept = std::ranges::find(f->versions, revision, &FileVersion::revision);
  if (kept == f->versions.end() || kept->original_size != content.size()) return 0;
  // The new blob is written before the old one is removed, so a failed write leaves the record and
  // its bytes as they were.
  const std::filesystem::path blob = state.new_blob_path();
  if (!write_file(blob, content)) return 0;
  remove_quietly(f->blob);
  f->blob = blob;
  f->blob_sha256 = sha256_hex(content);
  f->content_hash = f->blob_sha256;
  f->original_size = content.size();
  f->stored_size = content.size();
  f->deleted = false;
  f->revision += 1;
  return f->revision;
}

// Goes through change_file, so the callback may also change the id, root, area, account or path
// and lookups still find the file.
void FakeService::update_file(const std::string& file_id, const std::function<void(FileInfo&)>& change) {
  std::lock_guard lock(impl_->mu);
  if (FileInfo* f = impl_->state.find_file(file_id)) impl_->state.change_file(*f, change);
}

std::optional<FileInfo> FakeService::file(const std::string& file_id) const {
  std::lock_guard lock(impl_->mu);
  if (FileInfo* f = impl_->state.find_file(file_id)) return *f;
  return std::nullopt;
}

void FakeService::set_capabilities(Capabilities capabilities) {
  std::lock_guard lock(impl_->mu);
  impl_->state.capabilities = capabilities;
}

// Replaces an earlier script for the same root. The root id is not checked, so a script can be set
// before the root exists.
void FakeService::script_baseline(const std::string& root_id, BaselineScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->state.baseline_scripts[root_id] = std::move(script);
}

std::vector<SnapshotInfo> FakeService::snapshots() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.snapshots;
}

std::vector<ActivityInfo> FakeService::activities() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.activities;
}

}  // namespace tervox::fake_service
