#include "tervox/updater/staging.h"

#include <memory>
#include <span>
#include <system_error>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/sha256.h"
#include "tervox/foundation/unicode.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/directory.h"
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

// Downloads the program into `partial` of the open updates folder while
// hashing it; the size and hash must be the manifest's. Answers the
// download, open and verified through its descriptor.
std::expected<platform::File, UpdateError> download_program(const platform::Folder& folder, std::string_view partial,
                                                            const Manifest& manifest, const UpdaterConfig& config) {
  http::HttpClient client = TERVOX_TRY(update_http_client(config));
  auto reply = client.request("GET", manifest.download_url).query("version", manifest.version).send();
  if (!reply) return std::unexpected(std::string(kDownloadFailedPrefix) + reply.error().text());
  if (auto refused = reply->error_for_status()) {
    return std::unexpected(std::string(kDownloadFailedPrefix) + refused->text());
  }

  // A download left by an earlier attempt goes first (a link there itself,
  // never what it leads to).
  if (auto removed = folder.remove_child(partial); !removed && removed.error().kind() != IoErrorKind::NotFound) {
    return std::unexpected(std::move(removed).error());
  }
  platform::File file = TERVOX_TRY(folder.create_exclusive(partial, kDownloadMode));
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
  const auto digest = hash.finish();
  if (total != manifest.exe_bytes || !digest || !internal::equal_ignoring_ascii_case(*digest, manifest.exe_sha256)) {
    return std::unexpected(std::string(kDownloadUnverifiedText));
  }
  TERVOX_TRY(verify_update_file(file, manifest, config));
  return file;
}

// Creates and removes a probe file beside the running program: the program's
// folder can then take the installing copy and the backup.
std::expected<std::filesystem::path, UpdateError> probe_program_folder(const UpdaterConfig& config) {
  std::filesystem::path program = TERVOX_TRY(internal::running_program(config));
  const std::string probe = internal::beside_name(
      program.filename().native(), ".exe.update-probe-" + std::to_string(platform::current_process_id()));
  auto folder = platform::Folder::open(program.parent_path());
  if (!folder) return std::unexpected(std::string(kProgramFolderLockedText));
  auto made = folder->create_exclusive(probe, 0600);
  if (!made) return std::unexpected(std::string(kProgramFolderLockedText));
  TERVOX_TRY(made->close());
  TERVOX_TRY(folder->remove_child(probe));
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

// Whether the staged program `name` of the open folder is already the
// manifest's, this user's alone; it is made executable when it is not yet.
std::expected<bool, UpdateError> reuse_staged(const platform::Folder& folder, std::string_view name,
                                              const std::filesystem::path& shown, const Manifest& manifest,
                                              const UpdaterConfig& config) {
  auto staged = folder.open_regular(name, shown);
  // Why an earlier file does not pass does not matter: a new download
  // takes its name.
  if (!staged || !internal::only_user_can_change(*staged) || !verify_update_file(*staged, manifest, config)) {
    return false;
  }
  const platform::FileMetadata metadata = TERVOX_TRY(staged->metadata());
  if ((metadata.permissions & 0111) == 0) TERVOX_TRY(staged->set_mode(kStagedMode));
  return true;
}

// The file named `name` in the open folder is the open `file` itself, a
// regular file (kDownloadUnverifiedText otherwise: something else was put at
// the download's name before its rename).
std::expected<void, UpdateError> named_file_is(const platform::Folder& folder, std::string_view name,
                                               const std::filesystem::path& shown, const platform::File& file) {
  auto named = folder.open_regular(name, shown);
  if (!named) return std::unexpected(std::string(kDownloadUnverifiedText));
  const platform::FileMetadata a = TERVOX_TRY(named->metadata());
  const platform::FileMetadata b = TERVOX_TRY(file.metadata());
  if (!platform::is_same_file(a, b)) return std::unexpected(std::string(kDownloadUnverifiedText));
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
  // The profile and its missing parents for this user alone; the updates
  // folder is made in the profile only once the profile passed its check.
  if (updates_dir.has_parent_path()) TERVOX_TRY(platform::make_private_folders(updates_dir.parent_path()));
  // Everything staged here is trusted later only in a folder that no one
  // else can change; one that others can is refused now, not after the
  // download. From here on the folder is used only through this descriptor.
  const platform::Folder folder =
      TERVOX_TRY(internal::open_own_updates_folder(updates_dir, internal::MissingFolder::Make));
  internal::test_hold(config, "stage-checked");
  const std::filesystem::path staged = staged_program_path(updates_dir, manifest.version);
  const std::string staged_name = staged.filename().native();

  // A staged program that passes is the one the service would send again.
  if (!TERVOX_TRY(reuse_staged(folder, staged_name, staged, manifest, config))) {
    const std::string partial = staged_name + ".part";
    platform::File download = TERVOX_TRY(download_program(folder, partial, manifest, config));
    internal::test_hold(config, "stage-downloaded");
    // Executable only now that it is verified, set on the verified file
    // itself; the rename replaces an earlier staged file in one step.
    TERVOX_TRY(download.set_mode(kStagedMode));
    TERVOX_TRY(folder.rename(partial, staged_name, /*replace=*/true));
    TERVOX_TRY(folder.sync());
    // What took the staged name is the verified download, not a file put at
    // the download's name meanwhile.
    TERVOX_TRY(named_file_is(folder, staged_name, staged, download));
  }

  const std::filesystem::path program = TERVOX_TRY(probe_program_folder(config));
  const std::filesystem::path source = TERVOX_TRY(internal::canonical_path(updates_dir)) / staged_name;
  const Pending plan{source.string(), program.string(), platform::current_process_id(), manifest};
  const std::string text = TERVOX_TRY(json::write_record_pretty(plan));
  // Written to "pending-update.json.tmp", flushed, renamed over the plan.
  TERVOX_TRY(internal::write_own_record(folder, kPlanFileName, text, "tmp"));
  return updates_dir / kPlanFileName;
}

std::string profile_not_private_text(const std::filesystem::path& profile) {
  std::string text = "Обновления отключены: папку профиля «";
  text.append(bidi_isolated_path(profile.native()));
  text.append("» может изменить другой пользователь");
  return text;
}

}  // namespace tervox::updater
