// The update channel of the service double (open, no session needed):
//   GET /downloads/TERVOX-Sync-latest.json?t=<seconds>   the published manifest, byte for byte
//                                                         (application/json)
//   GET /downloads/TERVOX-Drive.exe?version=<version>    the published program file, a blob reply
//                                                         (download_routes.h: Range, ETag, hash header)
// The query parameters are logged and otherwise ignored, as the service's
// static files ignore them. Without a publication both answer 404 not_found.
// Redirects, cuts, stalls, slow bodies and status sequences come from faults
// on these paths (fault.h).

#include <system_error>

#include "blob_files.h"
#include "download_routes.h"
#include "impl.h"

namespace tervox::fake_service {

void add_update_api(FakeService::Impl& impl) {
  impl.add_builtin("GET", "/downloads/TERVOX-Sync-latest.json", Access::Open,
                   [](const RouteCall&, httplib::Response& res, State& state) {
                     if (!state.update.manifest) return reply_json(res, 404, Json{{"error", "not_found"}});
                     reply_json_text(res, 200, *state.update.manifest);
                   });
  impl.add_builtin("GET", "/downloads/TERVOX-Drive.exe", Access::Open,
                   [](const RouteCall& call, httplib::Response& res, State& state) {
                     const PublishedUpdate& update = state.update;
                     if (update.program.empty()) return reply_json(res, 404, Json{{"error", "not_found"}});
                     serve_blob(call, res, BlobReply{update.program, update.program_size, update.program_sha256});
                   });
}

bool FakeService::publish_update(std::string manifest_text, const std::filesystem::path& program) {
  // Copied outside the lock: a program of 64 MiB takes a moment.
  std::uint64_t number = 0;
  {
    std::lock_guard lock(impl_->mu);
    number = ++impl_->state.update.publications;
  }
  const std::filesystem::path folder = impl_->dir / "updates";
  const std::filesystem::path copy = folder / ("TERVOX-Drive.exe-" + std::to_string(number));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, ec) || ec) {
    return false;
  }
  const auto size = std::filesystem::file_size(copy, ec);
  const auto sha256 = sha256_of_file(copy);
  if (ec || !sha256) return false;
  std::lock_guard lock(impl_->mu);
  PublishedUpdate& update = impl_->state.update;
  update.manifest = std::move(manifest_text);
  update.program = copy;
  update.program_size = size;
  update.program_sha256 = *sha256;
  return true;
}

void FakeService::publish_update_manifest(std::string manifest_text) {
  std::lock_guard lock(impl_->mu);
  impl_->state.update.manifest = std::move(manifest_text);
}

}  // namespace tervox::fake_service
