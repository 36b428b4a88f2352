// Two-way endpoints of the service double (account-scoped), on the one
// account state:
//
//   GET  /api/v1/drive/sync-state/{root}?area=                      the root's server state
//   GET  /api/v1/drive/shared-sync/{share}/state?area=              the same for the root shared as {share}
//   POST /api/v1/drive/sync-files/{id}/move                         {"destination","expected_revision","operation_id","root_id"}
//   POST /api/v1/drive/shared-sync/{share}/files/{id}/move          the same, root_id "shared-" + {share}
//   POST /api/v1/drive/shared-sync/{share}/files/{id}/tombstone     {"expected_revision","operation_id","root_id"}
//   POST /api/v1/drive/shared-sync/{share}/uploads                  {"content_hash","expected_file_id",
//                                                                    "expected_revision","operation_id",
//                                                                    "original_size","path"} -> {"upload_id","chunk_size"}
//   GET  /api/v1/drive/shared-sync/{share}/uploads/{upload}         {"state":"open"|"completed","received":[i...]}
//   PUT  /api/v1/drive/shared-sync/{share}/uploads/{upload}/chunks/{i}  the chunk's exact bytes -> {"ok":true}
//   POST /api/v1/drive/shared-sync/{share}/uploads/{upload}/complete    {"file_id","revision","path","hash","size"}
//
// Shared uploads: a session per (account, operation id); a start with a
// known operation id answers its session again. Parts are
// `kSharedChunkSize` bytes (the last one shorter; an empty file is one
// empty part 0), kept as files under the state folder until completion. The
// completion needs every part, checks the plain SHA-256 against the start's
// content_hash and the expected revision and file id against the file at the
// path now, stores the content as the drive file of the shared root, and
// answers the same receipt to every later completion.
//
// A server state lists the root's live files of the area by path (hash null
// where the file has none) and its tombstoned files; its cursor is the sum
// of the revisions of every file the root ever held in the area, so every
// upload, move and tombstone raises it; `complete` is always true (a test
// scripts an incomplete state with a reply fault). A move raises the file's
// revision by one and records a version; repeating a move that is already
// in place (same destination, revision expected + 1) answers the same.
// The shared tombstone is the account tombstone behind a check of the share.
//
// Refusals: 400 invalid_request (with "field"), 404 unknown_root /
// unknown_file / unknown_upload, 409 revision_conflict (with "revision") /
// path_conflict / missing_chunks / hash_mismatch.

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <set>
#include <variant>

#include "blob_files.h"
#include "impl.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/timestamps.h"

namespace tervox::fake_service {
namespace {

constexpr std::string_view kShared = "shared-";

void refuse(httplib::Response& res, int status, std::string_view code, Json details = Json::object()) {
  Json body = Json::object();
  body["error"] = code;
  for (auto& item : details.items()) body[item.key()] = item.value();
  reply_json(res, status, body);
}

bool is_area(std::string_view area) { return area == "plain" || area == "encrypted"; }

// A relative '/'-separated path with no empty, "." or ".." segment.
bool is_relative_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Appends `value` as a JSON string, spelled as the library's printer spells
// it (texts here are valid UTF-8: they arrived in JSON requests).
void append_json_string(std::string& out, std::string_view value) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  static constexpr std::string_view kNamed = "\b\f\n\r\t", kNames = "bfnrt";
  const auto plain = [](char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; };
  out += '"';
  for (std::size_t at = 0; at < value.size();) {
    std::size_t end = at;
    while (end < value.size() && plain(value[end])) ++end;
    out.append(value, at, end - at);
    if (end == value.size()) break;
    const char c = value[end];
    out += '\\';
    if (c == '"' || c == '\\') {
      out += c;
    } else if (const std::size_t named = kNamed.find(c); named != std::string_view::npos) {
      out += kNames[named];
    } else {
      out += "u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0xf];
    }
    at = end + 1;
  }
  out += '"';
}

void server_state(const RouteCall& call, httplib::Response& res, State& state, const std::string& named) {
  const std::string area = call.http.get_param_value("area");
  if (!is_area(area)) return refuse(res, 400, "invalid_request", Json{{"field", "area"}});
  const RootInfo* root = state.accessible_root(*call.account_id, named);
  if (root == nullptr) return refuse(res, 404, "unknown_root");
  std::vector<const FileInfo*> live;
  Json deleted = Json::array();
  std::uint64_t cursor = 0;
  for (const FileInfo& f : state.files) {
    if (f.root_id != root->id || f.area != area) continue;
    cursor += f.revision;
    if (f.deleted) {
      deleted.push_back(Json{{"file_id", f.id}, {"revision", f.revision}});
    } else {
      live.push_back(&f);
    }
  }
  std::ranges::sort(live, {}, &FileInfo::path);
  // A folder's state lists every file: its text is written item by item, as
  // the tree of values would print it, without building that tree first.
  std::string body = "{\"root_id\":";
  body.reserve(256 + live.size() * 192);
  append_json_string(body, named);
  body += ",\"area\":";
  append_json_string(body, area);
  body += ",\"cursor\":" + std::to_string(cursor) + ",\"complete\":true,\"items\":[";
  for (const FileInfo* f : live) {
    if (f != live.front()) body += ',';
    body += "{\"file_id\":";
    append_json_string(body, f->id);
    body += ",\"revision\":";
    body += std::to_string(f->revision);
    body += ",\"path\":";
    append_json_string(body, f->path);
    body += ",\"size\":";
    body += std::to_string(f->original_size);
    body += ",\"hash\":";
    if (f->content_hash) {
      append_json_string(body, *f->content_hash);
    } else {
      body += "null";
    }
    body += '}';
  }
  body += "],\"deleted\":" + deleted.dump() + "}";
  reply_json_text(res, 200, std::move(body));
}

struct MoveBody {
  std::string destination;
  std::uint64_t expected_revision = 0;
  std::string operation_id;
  std::string root_id;
};

// The move body, or the name of the first missing or mistyped field.
std::variant<MoveBody, std::string> read_move(const std::string& text) {
  const Json body = Json::parse(text, nullptr, false);
  if (!body.is_object()) return std::string("body");
  MoveBody out;
  for (const char* key : {"destination", "operation_id", "root_id"}) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::string(key);
  }
  const auto rev = body.find("expected_revision");
  if (rev == body.end() || !rev->is_number_unsigned()) return std::string("expected_revision");
  out.destination = body["destination"].get<std::string>();
  out.operation_id = body["operation_id"].get<std::string>();
  out.root_id = body["root_id"].get<std::string>();
  out.expected_revision = rev->get<std::uint64_t>();
  return out;
}

void move_file(const RouteCall& call, httplib::Response& res, State& state, const std::optional<std::string>& share) {
  auto read = read_move(call.http.body);
  if (const auto* field = std::get_if<std::string>(&read)) return refuse(res, 400, "invalid_request", Json{{"field", *field}});
  const MoveBody& body = std::get<MoveBody>(read);
  if (!is_relative_path(body.destination)) {
    return refuse(res, 400, "invalid_request", Json{{"field", "destination"}});
  }
  if (share && body.root_id != std::string(kShared) + *share) return refuse(res, 404, "unknown_root");
  const RootInfo* root = state.accessible_root(*call.account_id, body.root_id);
  if (root == nullptr) return refuse(res, 404, "unknown_root");
  FileInfo* file = state.find_file(call.params.at("id"));
  if (file == nullptr || file->root_id != root->id || file->deleted) return refuse(res, 404, "unknown_file");
  const Json reply_of_done = Json{{"ok", true}, {"file_id", file->id}, {"revision", file->revision},
                                  {"path", file->path}};
  if (file->path == body.destination && file->revision == body.expected_revision + 1) {
    return reply_json(res, 200, reply_of_done);
  }
  if (file->revision != body.expected_revision) {
    return refuse(res, 409, "revision_conflict", Json{{"revision", file->revision}});
  }
  for (const FileInfo& other : state.files) {
    if (&other != file && !other.deleted && other.root_id == file->root_id && other.area == file->area &&
        other.path == body.destination) {
      return refuse(res, 409, "path_conflict");
    }
  }
  state.move_file(*file, body.destination);
  file->revision += 1;
  file->versions.push_back(FileVersion{new_random_id(), file->root_id, file->revision, file->path,
                                       file->original_size, file->stored_size, utc_timestamp_now()});
  reply_json(res, 200, Json{{"ok", true}, {"file_id", file->id}, {"revision", file->revision}, {"path", file->path}});
}

// Small, so that tests of a few hundred KiB cross several parts.
constexpr std::uint64_t kSharedChunkSize = 65536;

struct SharedUpload {
  std::string id;
  std::string account_id;
  std::string root_id;
  std::string path;
  std::string content_hash;
  std::optional<std::string> expected_file_id;
  std::uint64_t expected_revision = 0;
  std::uint64_t original_size = 0;
  std::set<std::uint64_t> received;
  std::optional<Json> receipt;

  std::uint64_t chunk_count() const {
    return std::max<std::uint64_t>(1, (original_size + kSharedChunkSize - 1) / kSharedChunkSize);
  }
  std::uint64_t chunk_length(std::uint64_t i) const {
    return std::min(kSharedChunkSize, original_size - std::min(original_size, i * kSharedChunkSize));
  }
};

// The sessions of one running double (by its state folder), guarded by the
// service mutex like the rest of the state.
struct SharedUploads {
  std::map<std::string, SharedUpload> by_id;
  std::map<std::pair<std::string, std::string>, std::string> by_operation;  // (account, operation) -> id
};

SharedUploads& shared_uploads(const FakeService::Impl& impl) {
  static std::map<std::string, SharedUploads> all;
  return all[impl.dir.string()];
}

std::filesystem::path part_file(const FakeService::Impl& impl, const SharedUpload& u, std::uint64_t i) {
  return impl.dir / "shared-uploads" / u.id / std::to_string(i);
}

// The session of the request, visible to its account through the share.
SharedUpload* find_upload(const FakeService::Impl& impl, const RouteCall& call) {
  auto& uploads = shared_uploads(impl).by_id;
  const auto it = uploads.find(call.params.at("upload"));
  if (it == uploads.end() || it->second.account_id != *call.account_id) return nullptr;
  return &it->second;
}

void start_shared_upload(FakeService::Impl& impl, const RouteCall& call, httplib::Response& res, State& state) {
  const RootInfo* root = state.accessible_root(*call.account_id, std::string(kShared) + call.params.at("share"));
  if (root == nullptr) return refuse(res, 404, "unknown_root");
  const Json body = Json::parse(call.http.body, nullptr, false);
  if (!body.is_object()) return refuse(res, 400, "invalid_request", Json{{"field", "body"}});
  for (const char* key : {"content_hash", "operation_id", "path"}) {
    if (!body.contains(key) || !body[key].is_string()) return refuse(res, 400, "invalid_request", Json{{"field", key}});
  }
  for (const char* key : {"expected_revision", "original_size"}) {
    if (!body.contains(key) || !body[key].is_number_unsigned()) {
      return refuse(res, 400, "invalid_request", Json{{"field", key}});
    }
  }
  if (!body.contains("expected_file_id") || !(body["expected_file_id"].is_null() || body["expected_file_id"].is_string())) {
    return refuse(res, 400, "invalid_request", Json{{"field", "expected_file_id"}});
  }
  const std::string path = body["path"].get<std::string>();
  if (!is_relative_path(path)) return refuse(res, 400, "invalid_request", Json{{"field", "path"}});
  SharedUploads& uploads = shared_uploads(impl);
  const auto key = std::make_pair(*call.account_id, body["operation_id"].get<std::string>());
  if (const auto known = uploads.by_operation.find(key); known != uploads.by_operation.end()) {
    return reply_json(res, 200, Json{{"upload_id", known->second}, {"chunk_size", kSharedChunkSize}});
  }
  SharedUpload u;
  u.id = new_random_id();
  u.account_id = *call.account_id;
  u.root_id = root->id;
  u.path = path;
  u.content_hash = body["content_hash"].get<std::string>();
  if (body["expected_file_id"].is_string()) u.expected_file_id = body["expected_file_id"].get<std::string>();
  u.expected_revision = body["expected_revision"].get<std::uint64_t>();
  u.original_size = body["original_size"].get<std::uint64_t>();
  uploads.by_operation[key] = u.id;
  reply_json(res, 200, Json{{"upload_id", u.id}, {"chunk_size", kSharedChunkSize}});
  uploads.by_id.emplace(u.id, std::move(u));
}

void shared_upload_status(FakeService::Impl& impl, const RouteCall& call, httplib::Response& res, State&) {
  const SharedUpload* u = find_upload(impl, call);
  if (u == nullptr) return refuse(res, 404, "unknown_upload");
  Json received = Json::array();
  for (std::uint64_t i : u->received) received.push_back(i);
  reply_json(res, 200, Json{{"state", u->receipt ? "completed" : "open"}, {"received", std::move(received)}});
}

void put_shared_chunk(FakeService::Impl& impl, const RouteCall& call, httplib::Response& res, State&) {
  SharedUpload* u = find_upload(impl, call);
  if (u == nullptr) return refuse(res, 404, "unknown_upload");
  const std::string& index_text = call.params.at("index");
  std::uint64_t i = 0;
  const auto [end, ec] = std::from_chars(index_text.data(), index_text.data() + index_text.size(), i);
  if (ec != std::errc() || end != index_text.data() + index_text.size() || i >= u->chunk_count()) {
    return refuse(res, 400, "invalid_request", Json{{"field", "index"}});
  }
  if (call.http.body.size() != u->chunk_length(i)) return refuse(res, 400, "invalid_request", Json{{"field", "body"}});
  const std::filesystem::path file = part_file(impl, *u, i);
  std::error_code ec_dirs;
  std::filesystem::create_directories(file.parent_path(), ec_dirs);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << call.http.body;
  u->received.insert(i);
  reply_json(res, 200, Json{{"ok", true}});
}

void complete_shared_upload(FakeService::Impl& impl, const RouteCall& call, httplib::Response& res, State& state) {
  SharedUpload* u = find_upload(impl, call);
  if (u == nullptr) return refuse(res, 404, "unknown_upload");
  if (u->receipt) return reply_json(res, 200, *u->receipt);
  if (u->received.size() != u->chunk_count()) return refuse(res, 409, "missing_chunks");
  const RootInfo* root = state.find_root(u->root_id);
  if (root == nullptr) return refuse(res, 404, "unknown_root");
  const FileInfo* current = state.file_at(root->owner_account_id, "plain", FilePlace{root->id, u->path});
  if (!State::expectation_holds(current, u->expected_revision, u->expected_file_id)) {
    return refuse(res, 409, "revision_conflict",
                  Json{{"revision", current != nullptr && !current->deleted ? current->revision : 0}});
  }
  const std::filesystem::path blob = state.new_blob_path();
  {
    std::ofstream out(blob, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < u->chunk_count(); ++i) out << std::ifstream(part_file(impl, *u, i), std::ios::binary).rdbuf();
  }
  // An unreadable blob has no digest and matches no hash.
  const std::optional<std::string> hashed = sha256_of_file(blob);
  if (hashed != u->content_hash) {
    std::error_code ignored;
    std::filesystem::remove(blob, ignored);
    return refuse(res, 409, "hash_mismatch");
  }
  const std::string& digest = *hashed;
  NewContent content;
  content.area = "plain";
  content.place = FilePlace{root->id, u->path};
  content.blob = blob;
  content.original_size = u->original_size;
  content.stored_size = u->original_size;
  content.content_hash = digest;
  content.blob_sha256 = digest;
  const StoredContent stored = state.store_content(root->owner_account_id, std::move(content));
  std::error_code ignored;
  std::filesystem::remove_all(impl.dir / "shared-uploads" / u->id, ignored);
  u->receipt = Json{{"file_id", stored.file.id},
                    {"revision", stored.file.revision},
                    {"path", stored.file.path},
                    {"hash", digest},
                    {"size", stored.file.original_size}};
  reply_json(res, 200, *u->receipt);
}

}  // namespace

void add_two_way_api(FakeService::Impl& impl) {
  const auto account_tombstone =
      std::ranges::find_if(impl.builtin_routes, [](const Route& r) {
        return r.method == "POST" && r.pattern.text() == "/api/v1/drive/files/{id}/tombstone";
      })->state_handler;
  const auto add = [&impl](const char* method, const char* pattern, StateHandler handler) {
    impl.add_builtin(method, pattern, Access::Account, std::move(handler));
  };
  add("GET", "/api/v1/drive/sync-state/{root}", [](const RouteCall& call, httplib::Response& res, State& state) {
    server_state(call, res, state, call.params.at("root"));
  });
  add("GET", "/api/v1/drive/shared-sync/{share}/state",
      [](const RouteCall& call, httplib::Response& res, State& state) {
        server_state(call, res, state, std::string(kShared) + call.params.at("share"));
      });
  add("POST", "/api/v1/drive/sync-files/{id}/move", [](const RouteCall& call, httplib::Response& res, State& state) {
    move_file(call, res, state, std::nullopt);
  });
  add("POST", "/api/v1/drive/shared-sync/{share}/files/{id}/move",
      [](const RouteCall& call, httplib::Response& res, State& state) {
        move_file(call, res, state, call.params.at("share"));
      });
  add("POST", "/api/v1/drive/shared-sync/{share}/files/{id}/tombstone",
      [account_tombstone](const RouteCall& call, httplib::Response& res, State& state) {
        const Json body = Json::parse(call.http.body, nullptr, false);
        const auto root_id = body.is_object() ? body.find("root_id") : body.end();
        if (body.is_object() && root_id != body.end() && root_id->is_string() &&
            root_id->get<std::string>() != std::string(kShared) + call.params.at("share")) {
          return refuse(res, 404, "unknown_root");
        }
        account_tombstone(call, res, state);
      });
  const auto with_impl = [&impl](void (*handler)(FakeService::Impl&, const RouteCall&, httplib::Response&, State&)) {
    return [&impl, handler](const RouteCall& call, httplib::Response& res, State& state) {
      handler(impl, call, res, state);
    };
  };
  add("POST", "/api/v1/drive/shared-sync/{share}/uploads", with_impl(&start_shared_upload));
  add("GET", "/api/v1/drive/shared-sync/{share}/uploads/{upload}", with_impl(&shared_upload_status));
  add("PUT", "/api/v1/drive/shared-sync/{share}/uploads/{upload}/chunks/{index}", with_impl(&put_shared_chunk));
  add("POST", "/api/v1/drive/shared-sync/{share}/uploads/{upload}/complete", with_impl(&complete_shared_upload));
}

}  // namespace tervox::fake_service
