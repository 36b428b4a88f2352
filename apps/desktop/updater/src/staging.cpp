#include "tervox/updater/staging.h"

#include <memory>
#include <span>
#include <system_error>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/sha256.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/file_ops.h"
#include "tervox/platform/io_error.h"
#include "tervox/platform/names_at.h"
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
// The updates folder, made for this user alone.
constexpr unsigned kUpdatesFolderMode = 0700;

std::filesystem::path with_suffix(std::filesystem::path path, std::string_view suffix) {
  path += std::string(suffix);
  return path;
}

// Downloads the program into `partial` while hashing it; the size and hash
// must be the manifest's.
std::expected<void, UpdateError> download_program(const std::filesystem::path& partial, const Manifest& manifest,
                                                  const UpdaterConfig& config) {
  http::HttpClient client = TERVOX_TRY(update_http_client(config));
  auto reply = client.request("GET", manifest.download_url).query("version", manifest.version).send();
  if (!reply) return std::unexpected(std::string(kDownloadFailedPrefix) + reply.error().text());
  if (auto refused = reply->error_for_status()) {
    return std::unexpected(std::string(kDownloadFailedPrefix) + refused->text());
  }

  platform::File file = TERVOX_TRY(platform::create_new_file(partial, kDownloadMode));
  Sha256 hash;
  std::uint64_t total = 0;
  std::string piece(kDownloadPiece, '\0');
  for (;;) {
    const std::size_t n = TERVOX_TRY(reply->read(std::span<char>(piece.data(), piece.size())));
    if (n == 0) break;
    total += n;
    if (total > manifest.exe_bytes) return std::unexpected(std::string(kDownloadTooLargeText));
    const std::string_view got(piece.data(), n);
    hash.update(got);
    TERVOX_TRY(file.write_all(got));
  }
  TERVOX_TRY(file.sync());
  TERVOX_TRY(file.close());
  const auto digest = hash.finish();
  if (total != manifest.exe_bytes || !digest || !internal::equal_ignoring_ascii_case(*digest, manifest.exe_sha256)) {
    return std::unexpected(std::string(kDownloadUnverifiedText));
  }
  return verify_update_binary(partial, manifest, config);
}

// Creates and removes a probe file beside the running program: the program's
// folder can then take the installing copy and the backup.
std::expected<std::filesystem::path, UpdateError> probe_program_folder(const UpdaterConfig& config) {
  std::filesystem::path program = TERVOX_TRY(internal::running_program(config));
  const auto probe =
      internal::beside_program(program, ".exe.update-probe-" + std::to_string(platform::current_process_id()));
  if (!platform::create_exclusive(probe)) return std::unexpected(std::string(kProgramFolderLockedText));
  TERVOX_TRY(platform::remove_file(probe));
  return program;
}

// The program open at `file` is the one of the (valid) manifest: size,
// first bytes and hash, all read through that descriptor.
std::expected<void, UpdateError> check_open_program(const platform::File& file, const Manifest& manifest) {
  const platform::FileMetadata metadata = TERVOX_TRY(file.metadata());
  if (metadata.size != manifest.exe_bytes) return std::unexpected(std::string(kSizeMismatchText));
  std::string start(kElfMagic.size(), '\0');
  const std::size_t got = TERVOX_TRY(file.read_at(std::span<char>(start.data(), start.size()), 0));
  if (std::string_view(start.data(), got) != kElfMagic) return std::unexpected(std::string(kNotAProgramText));
  const std::string digest = TERVOX_TRY(tervox_file::sha256_open_file(file));
  if (!internal::equal_ignoring_ascii_case(digest, manifest.exe_sha256)) {
    return std::unexpected(std::string(kHashMismatchText));
  }
  return {};
}

// Makes the updates folder, its missing parents as usual and the folder
// itself for this user alone; an existing one stays as it is.
std::expected<void, UpdateError> make_updates_folder(const std::filesystem::path& updates_dir) {
  std::error_code ec;
  if (updates_dir.has_parent_path()) std::filesystem::create_directories(updates_dir.parent_path(), ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  auto made = platform::make_folder_at(platform::kWorkingFolder, updates_dir, kUpdatesFolderMode);
  if (!made && made.error().kind() != IoErrorKind::AlreadyExists) return std::unexpected(std::move(made).error());
  return {};
}

}  // namespace

std::filesystem::path staged_program_path(const std::filesystem::path& updates_dir, std::string_view version) {
  return updates_dir / ("tervox-sync-" + std::string(version) + ".exe");
}

std::expected<void, UpdateError> verify_update_binary(const std::filesystem::path& path, const Manifest& manifest,
                                                      const UpdaterConfig& config) {
  TERVOX_TRY(validate_manifest(manifest, config));
  const platform::FileMetadata metadata = TERVOX_TRY(platform::read_file_metadata(path));
  if (metadata.size != manifest.exe_bytes) return std::unexpected(std::string(kSizeMismatchText));
  const platform::File file = TERVOX_TRY(platform::open_regular_file(path));
  return check_open_program(file, manifest);
}

std::expected<void, UpdateError> verify_update_file(const platform::File& file, const Manifest& manifest,
                                                    const UpdaterConfig& config) {
  TERVOX_TRY(validate_manifest(manifest, config));
  return check_open_program(file, manifest);
}

std::expected<std::filesystem::path, UpdateError> stage_update(const std::filesystem::path& updates_dir,
                                                               const Manifest& manifest, const UpdaterConfig& config) {
  TERVOX_TRY(validate_manifest(manifest, config));
  TERVOX_TRY(make_updates_folder(updates_dir));
  // Everything staged here is trusted later only in a folder that no one
  // else can change; one that others can is refused now, not after the
  // download.
  const platform::File folder = TERVOX_TRY(internal::open_own_folder(updates_dir));
  const auto staged = staged_program_path(updates_dir, manifest.version);
  const auto partial = with_suffix(staged, ".part");

  // A staged program that passes is the one the service would send again;
  // why an earlier one does not pass does not matter.
  if (!verify_update_binary(staged, manifest, config)) {
    TERVOX_TRY(download_program(partial, manifest, config));
    // Executable only now that it is verified; the rename replaces an
    // earlier staged file in one step.
    TERVOX_TRY(platform::set_permissions(partial, kStagedMode));
    TERVOX_TRY(platform::rename_replace_durable(partial, staged));
  } else if (!platform::is_executable_file(staged)) {
    TERVOX_TRY(platform::set_permissions(staged, kStagedMode));
  }

  const std::filesystem::path program = TERVOX_TRY(probe_program_folder(config));
  const std::filesystem::path source = TERVOX_TRY(internal::canonical_path(staged));
  const Pending plan{source.string(), program.string(), platform::current_process_id(), manifest};
  const std::string text = TERVOX_TRY(json::write_record_pretty(plan));
  // Written to "pending-update.json.tmp", flushed, renamed over the plan.
  const auto plan_path = updates_dir / kPlanFileName;
  TERVOX_TRY(platform::write_file_atomic(plan_path, text, "tmp"));
  return plan_path;
}

}  // namespace tervox::updater
