#include "tervox/updater/staging.h"

#include <memory>
#include <span>
#include <system_error>

#include "tervox/foundation/sha256.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/file_ops.h"
#include "tervox/platform/io_error.h"
#include "tervox/platform/process.h"
#include "tervox/platform/regular_file.h"
#include "tervox/tervox_file/file_hash.h"
#include "update_files.h"

namespace tervox::updater {
namespace {

// The start of every ELF file.
constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";
// The largest piece of the download held in memory at once.
constexpr std::size_t kDownloadPiece = 65'536;
// The staged program is run by its owner only; the installed copy takes the
// permission bits of the program it replaces.
constexpr unsigned kDownloadMode = 0600;
constexpr unsigned kStagedMode = 0700;

std::filesystem::path with_suffix(std::filesystem::path path, std::string_view suffix) {
  path += std::string(suffix);
  return path;
}

// Downloads the program into `partial` while hashing it; the size and hash
// must be the manifest's.
std::expected<void, std::string> download_program(const std::filesystem::path& partial, const Manifest& manifest,
                                                  const UpdaterConfig& config) {
  auto client = update_http_client(config);
  if (!client) return std::unexpected(std::move(client).error());
  auto reply = client->request("GET", manifest.download_url).query("version", manifest.version).send();
  if (!reply) return std::unexpected(std::string(kDownloadFailedPrefix) + reply.error().text());
  if (auto refused = reply->error_for_status()) {
    return std::unexpected(std::string(kDownloadFailedPrefix) + refused->text());
  }

  auto file = platform::create_new_file(partial, kDownloadMode);
  if (!file) return std::unexpected(file.error().text());
  Sha256 hash;
  std::uint64_t total = 0;
  std::string piece(kDownloadPiece, '\0');
  for (;;) {
    auto n = reply->read(std::span<char>(piece.data(), piece.size()));
    if (!n) return std::unexpected(n.error().text());
    if (*n == 0) break;
    total += *n;
    if (total > manifest.exe_bytes) return std::unexpected(std::string(kDownloadTooLargeText));
    const std::string_view got(piece.data(), *n);
    hash.update(got);
    if (auto written = file->write_all(got); !written) return std::unexpected(written.error().text());
  }
  if (auto synced = file->sync(); !synced) return std::unexpected(synced.error().text());
  if (auto closed = file->close(); !closed) return std::unexpected(closed.error().text());
  const auto digest = hash.finish();
  if (total != manifest.exe_bytes || !digest || !internal::equal_ignoring_ascii_case(*digest, manifest.exe_sha256)) {
    return std::unexpected(std::string(kDownloadUnverifiedText));
  }
  return verify_update_binary(partial, manifest, config);
}

// Creates and removes a probe file beside the running program: the program's
// folder can then take the installing copy and the backup.
std::expected<std::filesystem::path, std::string> probe_program_folder(const UpdaterConfig& config) {
  auto program = internal::running_program(config);
  if (!program) return std::unexpected(std::move(program).error());
  const auto probe =
      internal::beside_program(*program, ".exe.update-probe-" + std::to_string(platform::current_process_id()));
  if (!platform::create_exclusive(probe)) return std::unexpected(std::string(kProgramFolderLockedText));
  if (auto removed = platform::remove_file(probe); !removed) return std::unexpected(removed.error().text());
  return *program;
}

}  // namespace

std::filesystem::path staged_program_path(const std::filesystem::path& updates_dir, std::string_view version) {
  return updates_dir / ("tervox-sync-" + std::string(version) + ".exe");
}

std::expected<void, std::string> verify_update_binary(const std::filesystem::path& path, const Manifest& manifest,
                                                      const UpdaterConfig& config) {
  if (auto valid = validate_manifest(manifest, config); !valid) return valid;
  auto metadata = platform::read_file_metadata(path);
  if (!metadata) return std::unexpected(metadata.error().text());
  if (metadata->size != manifest.exe_bytes) return std::unexpected(std::string(kSizeMismatchText));
  // Held open until the hash is done.
  auto file = platform::open_regular_file(path);
  if (!file) return std::unexpected(file.error().text());
  auto start = platform::read_start(*file, kElfMagic.size());
  if (!start) return std::unexpected(start.error().text());
  if (*start != kElfMagic) return std::unexpected(std::string(kNotAProgramText));
  auto digest = tervox_file::sha256_file(path);
  if (!digest) return std::unexpected(digest.error().text());
  if (!internal::equal_ignoring_ascii_case(*digest, manifest.exe_sha256)) {
    return std::unexpected(std::string(kHashMismatchText));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> stage_update(const std::filesystem::path& updates_dir,
                                                               const Manifest& manifest, const UpdaterConfig& config) {
  if (auto valid = validate_manifest(manifest, config); !valid) return std::unexpected(std::move(valid).error());
  std::error_code ec;
  std::filesystem::create_directories(updates_dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  const auto staged = staged_program_path(updates_dir, manifest.version);
  const auto partial = with_suffix(staged, ".part");

  // A staged program that passes is the one the service would send again;
  // why an earlier one does not pass does not matter.
  if (!verify_update_binary(staged, manifest, config)) {
    if (auto downloaded = download_program(partial, manifest, config); !downloaded) {
      return std::unexpected(std::move(downloaded).error());
    }
    // Executable only now that it is verified; the rename replaces an
    // earlier staged file in one step.
    if (auto made = platform::set_permissions(partial, kStagedMode); !made) {
      return std::unexpected(made.error().text());
    }
    if (auto moved = platform::rename_replace_durable(partial, staged); !moved) {
      return std::unexpected(moved.error().text());
    }
  } else if (!platform::is_executable_file(staged)) {
    if (auto made = platform::set_permissions(staged, kStagedMode); !made) {
      return std::unexpected(made.error().text());
    }
  }

  auto program = probe_program_folder(config);
  if (!program) return std::unexpected(std::move(program).error());
  auto source = internal::canonical_path(staged);
  if (!source) return std::unexpected(std::move(source).error());
  const Pending plan{source->string(), program->string(), platform::current_process_id(), manifest};
  auto text = json::write_record_pretty(plan);
  if (!text) return std::unexpected(text.error().text());
  // Written to "pending-update.json.tmp", flushed, renamed over the plan.
  const auto plan_path = updates_dir / kPlanFileName;
  if (auto written = platform::write_file_atomic(plan_path, *text, "tmp"); !written) {
    return std::unexpected(written.error().text());
  }
  return plan_path;
}

}  // namespace tervox::updater
