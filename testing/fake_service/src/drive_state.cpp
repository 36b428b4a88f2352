// Scripting of the drive state from tests, and the state's lookups.

#include <tervox/foundation/ids.h>
#include <tervox/foundation/timestamps.h>

#include <algorithm>

#include "impl.h"

namespace tervox::fake_service {
namespace {

FileVersion version_of(const FileInfo& f) {
  return FileVersion{new_random_id(), f.root_id,     f.revision,         f.path,
                     f.original_size, f.stored_size, utc_timestamp_now()};
}

}  // namespace

RootInfo* State::find_root(std::string_view id) {
  const auto it = std::ranges::find(roots, id, &RootInfo::id);
  return it == roots.end() ? nullptr : &*it;
}

FileInfo* State::find_file(std::string_view id) {
  const auto it = std::ranges::find(files, id, &FileInfo::id);
  return it == files.end() ? nullptr : &*it;
}

RootInfo* State::accessible_root(std::string_view account_id, std::string_view named_id) {
  if (named_id.starts_with("shared-")) {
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

void FakeService::share_root(const std::string& root_id, const std::string& account_id) {
  std::lock_guard lock(impl_->mu);
  if (RootInfo* root = impl_->state.find_root(root_id)) root->shared_with.push_back(account_id);
}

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

std::string FakeService::add_file(const FileSpec& spec) {
  FileInfo f;
  f.id = new_random_id();
  f.root_id = spec.root_id;
  f.area = spec.area;
  f.path = spec.path;
  f.original_size = spec.size;
  f.content_hash = spec.content_hash;
  f.revision = 1;
  f.content = spec.content;
  f.stored_size = spec.stored_size != 0 ? spec.stored_size : spec.size;
  f.versions.push_back(version_of(f));
  std::lock_guard lock(impl_->mu);
  impl_->state.files.push_back(f);
  return f.id;
}

std::uint64_t FakeService::add_file_revision(const std::string& file_id, std::uint64_t size,
                                             std::optional<std::string> content_hash) {
  std::lock_guard lock(impl_->mu);
  FileInfo* f = impl_->state.find_file(file_id);
  if (f == nullptr) return 0;
  f->revision += 1;
  f->original_size = size;
  f->stored_size = size;
  f->content_hash = std::move(content_hash);
  f->content.reset();
  f->deleted = false;
  f->versions.push_back(version_of(*f));
  return f->revision;
}

void FakeService::update_file(const std::string& file_id, const std::function<void(FileInfo&)>& change) {
  std::lock_guard lock(impl_->mu);
  if (FileInfo* f = impl_->state.find_file(file_id)) change(*f);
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
