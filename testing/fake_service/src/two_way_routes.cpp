// Two-way endpoints of the service double (account-scoped), on the one
// account state:
//
//   GET  /api/v1/drive/sync-state/{root}?area=                      the root's server state
//   GET  /api/v1/drive/shared-sync/{share}/state?area=              the same for the root shared as {share}
//   POST /api/v1/drive/sync-files/{id}/move                         {"destination","expected_revision","operation_id","root_id"}
//   POST /api/v1/drive/shared-sync/{share}/files/{id}/move          the same, root_id "shared-" + {share}
//   POST /api/v1/drive/shared-sync/{share}/files/{id}/tombstone     {"expected_revision","operation_id","root_id"}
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
// unknown_file, 409 revision_conflict (with "revision") / path_conflict.

#include <tervox/foundation/ids.h>
#include <tervox/foundation/timestamps.h>

#include <algorithm>
#include <variant>

#include "impl.h"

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
  Json items = Json::array();
  for (const FileInfo* f : live) {
    items.push_back(Json{{"file_id", f->id},
                         {"revision", f->revision},
                         {"path", f->path},
                         {"size", f->original_size},
                         {"hash", f->content_hash ? Json(*f->content_hash) : Json(nullptr)}});
  }
  reply_json(res, 200,
             Json{{"root_id", named},
                  {"area", area},
                  {"cursor", cursor},
                  {"complete", true},
                  {"items", std::move(items)},
                  {"deleted", std::move(deleted)}});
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
  file->path = body.destination;
  file->revision += 1;
  file->versions.push_back(FileVersion{new_random_id(), file->root_id, file->revision, file->path,
                                       file->original_size, file->stored_size, utc_timestamp_now()});
  reply_json(res, 200, Json{{"ok", true}, {"file_id", file->id}, {"revision", file->revision}, {"path", file->path}});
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
}

}  // namespace tervox::fake_service
