// The drive-API endpoints of the service double. Every endpoint is
// account-scoped (401 without a valid session cookie) and works on the
// account's part of the state:
//
//   POST /api/v1/devices                            register (upsert by device_public_id) -> {"id"}
//   GET  /api/v1/storage/roots                      own roots -> [ServerRoot]
//   POST /api/v1/storage/roots                      {"name","mode"} -> {"id"}
//   POST /api/v1/storage/roots/{id}/devices         attach a device entry (own root)
//   GET  /api/v1/drive/shared-roots                 roots shared with the account, ids "shared-..."
//   POST /api/v1/drive/shared-sync/{id}/devices     attach to a shared root (id without "shared-")
//   GET  /api/v1/drive/capabilities                 {"protocol":...} or 404, as scripted
//   GET  /api/v1/storage/manifest?area&prefix       {"items":[ManifestItem]}
//   POST /api/v1/drive/files/{id}/tombstone         {"expected_revision","operation_id","root_id"}
//   POST /api/v1/drive/sync-roots/{id}/mode         {"expected_mode","mode"}
//   POST /api/v1/drive/baseline-verification/{id}?area&restart
//   POST /api/v1/drive/snapshots                    {"operation_id","device_id","root_ids","label"} -> {"snapshot_id"}
//   POST /api/v1/drive/activity                     {"root_id","device_id","action","status","message"}
//   GET  /api/v1/drive/files/{id}/versions          {"items":[DriveFileVersion]}, newest first
//
// Refusals answer a JSON object {"error": code, ...}: 400 invalid_request
// (with the "field" at fault), 403 owner_only, 404 unknown_root /
// unknown_device / unknown_file, 409 revision_conflict / mode_conflict /
// operation_reused.

#include <algorithm>

#include "impl.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/timestamps.h"

namespace tervox::fake_service {
namespace {

// RootInfo::id holds the bare id; accounts that a root is shared with see and send it with this
// prefix in front. list_shared_roots and attach_shared add the prefix, and set_mode refuses ids
// that carry it.
constexpr std::string_view kSharedPrefix = "shared-";

bool is_service_mode(std::string_view mode) {
  return mode == "mirror" || mode == "archive" || mode == "sync" || mode == "backup";
}

bool is_area(std::string_view area) { return area == "plain" || area == "encrypted"; }

// Copies each member of `details` next to the code, so a conflict can report the current value, as
// in {"error":"revision_conflict","revision":4}. A detail named "error" would replace the code.
void refuse(httplib::Response& res, int status, std::string_view code, Json details = Json::object()) {
  Json body = Json::object();
  body["error"] = code;
  for (auto& item : details.items()) body[item.key()] = item.value();
  reply_json(res, status, body);
}

// Reads the fields of a JSON object body; the first problem is kept and
// answered as 400 by `refused`.
class BodyReader {
 public:
  // Text that does not parse gives a discarded value, which is not an object either, so broken
  // JSON, a list and a bare number all end as the problem "body".
  explicit BodyReader(const std::string& body) : value_(Json::parse(body, nullptr, false)) {
    if (!value_.is_object()) problem_ = "body";
  }

  // On a problem the getters return an empty placeholder and carry on, so a handler can read all
  // its fields in a row. It must call refused() before it acts on them. An empty string passes
  // here; handlers that need a non-empty one test for that themselves.
  std::string text(const char* key) {
    const Json* v = field(key);
    if (v == nullptr || !v->is_string()) return fail(key), std::string{};
    return v->get<std::string>();
  }
  // A missing member and null both mean none; a value of another type is still a problem.
  std::optional<std::string> optional_text(const char* key) {
    const Json* v = field(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fail(key), std::nullopt;
    return v->get<std::string>();
  }
  bool flag(const char* key) {
    const Json* v = field(key);
    if (v == nullptr || !v->is_boolean()) return fail(key), false;
    return v->get<bool>();
  }
  // Accepts only integers written without sign or fraction: -1, 2.0 and "2" are all refused.
  std::uint64_t u64(const char* key) {
    const Json* v = field(key);
    if (v == nullptr || !v->is_number_unsigned()) return fail(key), 0;
    return v->get<std::uint64_t>();
  }
  std::vector<std::string> texts(const char* key) {
    const Json* v = field(key);
    std::vector<std::string> out;
    if (v == nullptr || !v->is_array()) return fail(key), out;
    for (const Json& e : *v) {
      if (!e.is_string()) return fail(key), std::vector<std::string>{};
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  // True (and the 400 answered) when some field was missing or mistyped.
  bool refused(httplib::Response& res) const {
    if (problem_.empty()) return false;
    refuse(res, 400, "invalid_request", Json{{"field", problem_}});
    return true;
  }

 private:
  // After the first problem each lookup gives nullptr, and fail() keeps the earlier name, so the
  // order of reads in a handler decides which field is reported. If create_root gets a body with
  // no `name` and a numeric `mode`, it answers "name". This also keeps find() from running on a
  // body that is not an object.
  const Json* field(const char* key) {
    if (!problem_.empty()) return nullptr;
    const auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  void fail(const char* key) {
    if (problem_.empty()) problem_ = key;
  }

  Json value_;
  std::string problem_;
};

Json device_entry_json(const RootDeviceEntry& d) {
  Json j = Json::object();
  j["device_id"] = d.device_id;
  j["device_public_id"] = d.device_public_id;
  j["name"] = d.name;
  j["platform"] = d.platform;
  j["local_path"] = d.local_path;
  j["enabled"] = d.enabled;
  j["keep_local"] = d.keep_local;
  j["last_sync_at"] = d.last_sync_at ? Json(*d.last_sync_at) : Json(nullptr);
  return j;
}

// `shown_id` is passed separately because the owner sees the bare id of a root, while other
// accounts see the prefixed one.
Json root_json(const RootInfo& r, std::string_view shown_id) {
  Json devices = Json::array();
  for (const RootDeviceEntry& d : r.devices) devices.push_back(device_entry_json(d));
  Json j = Json::object();
  j["id"] = shown_id;
  j["name"] = r.name;
  j["mode"] = r.mode;
  j["is_active"] = r.is_active;
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  j["devices"] = std::move(devices);
  return j;
}

Json version_json(const FileVersion& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["root_id"] = v.root_id;
  j["revision"] = v.revision;
  j["path"] = v.path;
  j["original_size"] = v.original_size;
  j["stored_size"] = v.stored_size;
  j["created_at"] = v.created_at;
  return j;
}

void register_device(const RouteCall& call, httplib::Response& res, State& state) {
  BodyReader body(call.http.body);
  std::string name = body.text("name");
  std::string platform = body.text("platform");
  std::string public_id = body.text("device_public_id");
  if (body.refused(res)) return;
  if (public_id.empty()) return refuse(res, 400, "invalid_request", Json{{"field", "device_public_id"}});
  const std::string& account = *call.account_id;
  // Public ids are matched within the calling account, so two accounts may register the same one
  // and get separate ids. A repeated registration keeps the id and refreshes only name and
  // platform.
  auto it = std::find_if(state.devices.begin(), state.devices.end(), [&](const DeviceInfo& d) {
    return d.account_id == account && d.device_public_id == public_id;
  });
  if (it == state.devices.end()) {
    state.devices.push_back(DeviceInfo{new_random_id(), account, std::move(name), std::move(platform), public_id});
    // push_back may move the elements, so the iterator is taken anew before the reply reads it.
    it = std::prev(state.devices.end());
  } else {
    it->name = std::move(name);
    it->platform = std::move(platform);
  }
  reply_json(res, 200, Json{{"id", it->id}});
}

void list_own_roots(const RouteCall& call, httplib::Response& res, State& state) {
  Json list = Json::array();
  for (const RootInfo& r : state.roots) {
    if (r.owner_account_id == *call.account_id) list.push_back(root_json(r, r.id));
  }
  reply_json(res, 200, list);
}

void list_shared_roots(const RouteCall& call, httplib::Response& res, State& state) {
  Json list = Json::array();
  for (const RootInfo& r : state.roots) {
    if (std::ranges::find(r.shared_with, *call.account_id) != r.shared_with.end()) {
      list.push_back(root_json(r, std::string(kSharedPrefix) + r.id));
    }
  }
  reply_json(res, 200, list);
}

void create_root(const RouteCall& call, httplib::Response& res, State& state) {
  BodyReader body(call.http.body);
  std::string name = body.text("name");
  std::string mode = body.text("mode");
  if (body.refused(res)) return;
  if (name.empty()) return refuse(res, 400, "invalid_request", Json{{"field", "name"}});
  if (!is_service_mode(mode)) return refuse(res, 400, "invalid_request", Json{{"field", "mode"}});
  RootInfo root;
  root.id = new_random_id();
  root.owner_account_id = *call.account_id;
  root.name = std::move(name);
  root.mode = std::move(mode);
  root.created_at = root.updated_at = utc_timestamp_now();
  state.roots.push_back(root);
  reply_json(res, 200, Json{{"id", root.id}});
}

// Adds or updates this device's entry of `root`; the device must be registered.
void attach_device(const RouteCall& call, httplib::Response& res, State& state, RootInfo& root) {
  BodyReader body(call.http.body);
  const std::string public_id = body.text("device_public_id");
  std::string local_path = body.text("local_path");
  const bool enabled = body.flag("enabled");
  const bool keep_local = body.flag("keep_local");
  if (body.refused(res)) return;
  // The device has to belong to the calling account, also when the root is shared by another one;
  // a public id registered only elsewhere is answered as unknown.
  const auto device = std::find_if(state.devices.begin(), state.devices.end(), [&](const DeviceInfo& d) {
    return d.account_id == *call.account_id && d.device_public_id == public_id;
  });
  if (device == state.devices.end()) return refuse(res, 404, "unknown_device");
  auto entry = std::find_if(root.devices.begin(), root.devices.end(),
                            [&](const RootDeviceEntry& e) { return e.device_public_id == public_id; });
  if (entry == root.devices.end()) {
    // The empty texts and flags are placeholders that the assignments below overwrite for new and
    // existing entries alike. Only last_sync_at is not assigned there: it starts as none, and an
    // existing entry keeps its value.
    root.devices.push_back(RootDeviceEntry{device->id, public_id, "", "", "", true, true, std::nullopt});
    entry = std::prev(root.devices.end());
  }
  // Name and platform are copies of the registration. Registering the device again under a new
  // name does not reach this entry until the device is attached again.
  entry->device_id = device->id;
  entry->name = device->name;
  entry->platform = device->platform;
  entry->local_path = std::move(local_path);
  entry->enabled = enabled;
  entry->keep_local = keep_local;
  root.updated_at = utc_timestamp_now();
  reply_json(res, 200, device_entry_json(*entry));
}

void attach_own(const RouteCall& call, httplib::Response& res, State& state) {
  RootInfo* root = state.find_root(call.params.at("id"));
  // A root of another account gets the same answer as a missing one, so the reply does not reveal
  // that it exists.
  if (root == nullptr || root->owner_account_id != *call.account_id) return refuse(res, 404, "unknown_root");
  attach_device(call, res, state, *root);
}

void attach_shared(const RouteCall& call, httplib::Response& res, State& state) {
  // The path carries the bare id, while the lookup is given the prefixed form that marks a shared
  // root.
  RootInfo* root = state.accessible_root(*call.account_id, std::string(kSharedPrefix) + call.params.at("id"));
  if (root == nullptr) return refuse(res, 404, "unknown_root");
  attach_device(call, res, state, *root);
}

void capabilities(const RouteCall&, httplib::Response& res, State& state) {
  // The scripted state picks the reply. Two of the cases answer 200 and differ only in the
  // protocol text, so a client has to compare that text and cannot go by the status alone.
  switch (state.capabilities) {
    case Capabilities::Announced:
      return reply_json(res, 200, Json{{"protocol", "sync-versions-repair-v1"}});
    case Capabilities::OtherProtocol:
      return reply_json(res, 200, Json{{"protocol", "sync-versions-v1"}});
    case Capabilities::NotFound:
      return refuse(res, 404, "not_found");
  }
}

// Lists live files of one area from roots the account owns; roots shared with it are left out.
// Items come grouped by root, in the order the roots are stored, and sorted by path within each.
void manifest(const RouteCall& call, httplib::Response& res, State& state) {
  const std::string area = call.http.get_param_value("area");
  const std::string prefix = call.http.get_param_value("prefix");
  if (!is_area(area)) return refuse(res, 400, "invalid_request", Json{{"field", "area"}});
  Json items = Json::array();
  for (const RootInfo& root : state.roots) {
    if (root.owner_account_id != *call.account_id) continue;
    std::vector<const FileInfo*> files;
    for (const FileInfo& f : state.files) {
      if (f.root_id == root.id && f.area == area && !f.deleted) files.push_back(&f);
    }
    // Sorts pointers, so the order of state.files itself stays as it was.
    std::ranges::sort(files, {}, &FileInfo::path);
    for (const FileInfo* f : files) {
      std::string path = root.name + "/" + f->path;
      // The prefix is compared as plain text with the root name included, not folder by folder:
      // "Docs/a" matches both "Docs/a/x.txt" and "Docs/abc.txt". Without the parameter the prefix
      // is empty and matches every path.
      if (!path.starts_with(prefix)) continue;
      Json item = Json::object();
      item["path"] = std::move(path);
      item["original_size"] = f->original_size;
      // A file whose content hash is not known is still listed, with null; a finished baseline
      // verification can fill the hash in for area "plain".
      item["content_hash"] = f->content_hash ? Json(*f->content_hash) : Json(nullptr);
      item["file_id"] = f->id;
      item["revision"] = f->revision;
      item["stored_size"] = f->stored_size;
      items.push_back(std::move(item));
    }
  }
  reply_json(res, 200, Json{{"items", std::move(items)}});
}

// Marks a file as deleted if the caller knows its current revision, and makes the request
// repeatable through its operation id. The file record stays in the state with its flag set, and
// other handlers skip it by that flag.
void tombstone(const RouteCall& call, httplib::Response& res, State& state) {
  BodyReader body(call.http.body);
  const std::uint64_t expected = body.u64("expected_revision");
  const std::string operation_id = body.text("operation_id");
  const std::string root_id = body.text("root_id");
  if (body.refused(res)) return;
  const std::string& file_id = call.params.at("id");
  // This has to come before the file checks: after the first success the file is deleted, so a
  // repeated request would otherwise get unknown_file. An id counts as a repeat only if account,
  // file, root and expected revision are all the same; the root id is compared as it was sent.
  if (const auto done = state.tombstones.find(operation_id); done != state.tombstones.end()) {
    const TombstoneRecord& r = done->second;
    if (r.account_id != *call.account_id || r.file_id != file_id || r.root_id != root_id ||
        r.expected_revision != expected) {
      return refuse(res, 409, "operation_reused");
    }
    res.status = 200;
    res.set_content(r.reply, "application/json");
    return;
  }
  RootInfo* root = state.accessible_root(*call.account_id, root_id);
  FileInfo* file = state.find_file(file_id);
  if (root == nullptr) return refuse(res, 404, "unknown_root");
  if (file == nullptr || file->root_id != root->id || file->deleted) return refuse(res, 404, "unknown_file");
  // A refusal records nothing, so after a conflict the client can send the same operation id again
  // with the revision reported here.
  if (file->revision != expected) {
    return refuse(res, 409, "revision_conflict", Json{{"revision", file->revision}});
  }
  file->deleted = true;
  // The deletion is a revision of its own: a file at revision 3, deleted with expected_revision 3,
  // is answered with revision 4.
  file->revision += 1;
  const std::string reply =
      Json{{"ok", true}, {"file_id", file->id}, {"revision", file->revision}, {"deleted", true}}.dump();
  // Keeps the finished reply text, so a repeat gets the very same body and the revision is not
  // raised again.
  state.tombstones[operation_id] = TombstoneRecord{*call.account_id, file_id, root_id, expected, reply};
  res.status = 200;
  res.set_content(reply, "application/json");
}

void set_mode(const RouteCall& call, httplib::Response& res, State& state) {
  const std::string& id = call.params.at("id");
  // Tested before any lookup, so a prefixed id gets owner_only whether or not such a root exists.
  if (id.starts_with(kSharedPrefix)) return refuse(res, 403, "owner_only");
  RootInfo* root = state.find_root(id);
  if (root == nullptr || root->owner_account_id != *call.account_id) return refuse(res, 404, "unknown_root");
  BodyReader body(call.http.body);
  const std::string expected = body.text("expected_mode");
  std::string mode = body.text("mode");
  if (body.refused(res)) return;
  if (!is_service_mode(mode)) return refuse(res, 400, "invalid_request", Json{{"field", "mode"}});
  // Compare and set: the change goes through only if the client's view of the mode is current.
  // With the root at "sync" and expected_mode "mirror" nothing changes, and the reply carries
  // "sync".
  if (expected != root->mode) return refuse(res, 409, "mode_conflict", Json{{"mode", root->mode}});
  root->mode = std::move(mode);
  root->updated_at = utc_timestamp_now();
  reply_json(res, 200, Json{{"ok", true}, {"id", root->id}, {"mode", root->mode}});
}

// Plays a verification that advances by one step per call instead of running in the background.
// The first call, or restart=true, starts a run and reports no progress; each further call is a
// poll. Once the status is no longer "running", calls repeat the stored result until a restart.
void baseline_verification(const RouteCall& call, httplib::Response& res, State& state) {
  const std::string area = call.http.get_param_value("area");
  const std::string restart = call.http.get_param_value("restart");
  if (!is_area(area)) return refuse(res, 400, "invalid_request", Json{{"field", "area"}});
  if (restart != "true" && restart != "false") return refuse(res, 400, "invalid_request", Json{{"field", "restart"}});
  RootInfo* root = state.accessible_root(*call.account_id, call.params.at("id"));
  if (root == nullptr) return refuse(res, 404, "unknown_root");

  std::vector<FileInfo*> files;
  for (FileInfo& f : state.files) {
    if (f.root_id == root->id && f.area == area && !f.deleted) files.push_back(&f);
  }
  // Tests with contains() first, because operator[] alone would add an empty script to the state
  // for each root asked about.
  const BaselineScript script =
      state.baseline_scripts.contains(root->id) ? state.baseline_scripts[root->id] : BaselineScript{};
  // The key uses the id of the root found and not the one in the path, so callers that reach the
  // same root under different ids share one run per area.
  const auto key = std::make_pair(root->id, area);
  auto run = state.baseline_runs.find(key);
  if (restart == "true" || run == state.baseline_runs.end()) {
    // files_total is fixed here for the whole run, while `files` is gathered again on each call.
    run = state.baseline_runs.insert_or_assign(key, BaselineRun{"running", files.size(), 0, 0, 0}).first;
  } else if (run->second.status == "running") {
    BaselineRun& r = run->second;
    r.polls += 1;
    // A script value of 0 or less acts like 1: the first poll after the start finishes the run.
    const int polls = std::max(script.polls_until_done, 1);
    // Progress is proportional and rounded down. With 5 files and 2 polls until done, the calls
    // report 0, then 5 * 1 / 2 = 2, then 5.
    r.files_completed = r.polls >= polls ? r.files_total : r.files_total * r.polls / polls;
    r.bytes_checked = 0;
    // Summed anew on each poll over the first completed files. The second bound is needed because
    // files may have been deleted since files_total was fixed.
    for (std::size_t i = 0; i < r.files_completed && i < files.size(); ++i) r.bytes_checked += files[i]->original_size;
    if (r.polls >= polls) {
      r.status = script.final_status;
      // Only these two results supply missing hashes; with another final status the files stay
      // untouched. In area "encrypted" a missing hash stays missing, as the hash of the stored
      // bytes is not that of the content.
      if (r.status == "done" || r.status == "done_with_repairs") {
        for (FileInfo* f : files) {
          // In area "plain" the stored bytes are the content.
          if (!f->content_hash && f->area == "plain" && !f->blob.empty()) f->content_hash = f->blob_sha256;
        }
      }
    }
  }
  const BaselineRun& r = run->second;
  // Shows the root id as the caller sent it, which may differ from the id the run is stored under.
  reply_json(res, 200,
             Json{{"root_id", call.params.at("id")},
                  {"area", area},
                  {"status", r.status},
                  {"files_completed", r.files_completed},
                  {"files_total", r.files_total},
                  {"bytes_checked", r.bytes_checked}});
}

void snapshot(const RouteCall& call, httplib::Response& res, State& state) {
  BodyReader body(call.http.body);
  std::string operation_id = body.text("operation_id");
  std::string device_id = body.text("device_id");
  std::vector<std::string> root_ids = body.texts("root_ids");
  std::string label = body.text("label");
  if (body.refused(res)) return;
  // A repeated operation id of the same account gets the first snapshot's id and adds no second
  // record. This runs before the root check, so a repeat still succeeds if a root is no longer
  // accessible.
  for (const SnapshotInfo& s : state.snapshots) {
    if (s.account_id == *call.account_id && s.operation_id == operation_id) {
      return reply_json(res, 200, Json{{"snapshot_id", s.id}});
    }
  }
  // All roots are checked before anything is stored, so one unknown root refuses the whole
  // snapshot, and the reply names it.
  for (const std::string& id : root_ids) {
    if (state.accessible_root(*call.account_id, id) == nullptr) {
      return refuse(res, 404, "unknown_root", Json{{"root_id", id}});
    }
  }
  SnapshotInfo s{new_random_id(),     *call.account_id, std::move(operation_id), std::move(device_id),
                 std::move(root_ids), std::move(label), utc_timestamp_now()};
  // The reply is built first because the next line moves `s` away, and its id with it.
  reply_json(res, 200, Json{{"snapshot_id", s.id}});
  state.snapshots.push_back(std::move(s));
}

void activity(const RouteCall& call, httplib::Response& res, State& state) {
  BodyReader body(call.http.body);
  ActivityInfo a;
  a.account_id = *call.account_id;
  // The record is filled while reading, but it reaches the state only after refused() has passed.
  // Root and device may be absent or null; the three texts are required.
  a.root_id = body.optional_text("root_id");
  a.device_id = body.optional_text("device_id");
  a.action = body.text("action");
  a.status = body.text("status");
  a.message = body.text("message");
  if (body.refused(res)) return;
  state.activities.push_back(std::move(a));
  reply_json(res, 200, Json{{"ok", true}});
}

void versions(const RouteCall& call, httplib::Response& res, State& state) {
  FileInfo* file = state.find_file(call.params.at("id"));
  if (file == nullptr) return refuse(res, 404, "unknown_file");
  RootInfo* root = state.find_root(file->root_id);
  // Access follows from the file's root: its owner and the accounts it is shared with may read.
  // Others get the same unknown_file as for an id that does not exist.
  const bool owner = root != nullptr && root->owner_account_id == *call.account_id;
  const bool shared =
      root != nullptr && std::ranges::find(root->shared_with, *call.account_id) != root->shared_with.end();
  if (!owner && !shared) return refuse(res, 404, "unknown_file");
  Json items = Json::array();
  // Versions are stored oldest first, so walking backwards gives the newest first.
  for (auto it = file->versions.rbegin(); it != file->versions.rend(); ++it) items.push_back(version_json(*it));
  reply_json(res, 200, Json{{"items", std::move(items)}});
}

}  // namespace

void add_drive_api(FakeService::Impl& impl) {
  // Registers each route with Access::Account. Handlers read *call.account_id without testing it,
  // so a route added here with another access level could reach them with no account set.
  const auto add = [&impl](const char* method, const char* pattern, StateHandler handler) {
    impl.add_builtin(method, pattern, Access::Account, std::move(handler));
  };
  add("POST", "/api/v1/devices", register_device);
  add("GET", "/api/v1/storage/roots", list_own_roots);
  add("POST", "/api/v1/storage/roots", create_root);
  add("POST", "/api/v1/storage/roots/{id}/devices", attach_own);
  add("GET", "/api/v1/drive/shared-roots", list_shared_roots);
  add("POST", "/api/v1/drive/shared-sync/{id}/devices", attach_shared);
  add("GET", "/api/v1/drive/capabilities", capabilities);
  add("GET", "/api/v1/storage/manifest", manifest);
  add("POST", "/api/v1/drive/files/{id}/tombstone", tombstone);
  add("POST", "/api/v1/drive/sync-roots/{id}/mode", set_mode);
  add("POST", "/api/v1/drive/baseline-verification/{id}", baseline_verification);
  add("POST", "/api/v1/drive/snapshots", snapshot);
  add("POST", "/api/v1/drive/activity", activity);
  add("GET", "/api/v1/drive/files/{id}/versions", versions);
}

}  // namespace tervox::fake_service
