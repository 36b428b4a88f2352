/*
 * Readies a file for upload and cleans up afterwards. The source is hashed unless the task already
 * carries a hash; a plain job then sends the source itself, while an encrypted job sends a
 * container kept in the staging folder beside a sidecar holding the source hash. On a later run
 * the sidecar and the hash recorded in the task decide whether that container can be sent again,
 * without the key and without a new record. Cleanup works either from a finished StagedUpload or
 * by sweeping the folder for names that carry an operation id.
 */
#include "tervox/tervox_file/upload_staging.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/directory.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/file_ops.h"
#include "tervox/tervox_file/file_hash.h"
#include "tervox/tervox_file/texts.h"

namespace tervox::tervox_file {
namespace {

namespace fs = std::filesystem;

// staging_file_operation spells out both extensions again in its own list, so a change here must
// be made there too, or the sweep will pass over the new names.
constexpr std::string_view kContainerExtension = ".tervox";
constexpr std::string_view kSidecarExtension = ".source-sha256";

StagingError fs_error(IoError e) { return StagingError::filesystem(std::move(e)); }

// The sidecar's whole content, or nothing when it cannot be read; a sidecar
// that is missing or unreadable simply does not match.
std::optional<std::string> read_sidecar(const fs::path& path) {
  // A folder in its place reads as no sidecar (a stream read of it would throw).
  auto text = platform::read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<std::uint64_t, IoError> size_of(const fs::path& path) {
  const auto metadata = platform::read_file_metadata(path);
  if (!metadata) return std::unexpected(metadata.error());
  return metadata->size;
}

// Nothing is copied: the upload's path is the source, one hash serves as both staged and source
// hash, and the size is the task's figure, not measured here. The record is written even when
// reused is true.
std::expected<StagedUpload, StagingError> stage_plain(const StagingContext& context, const StagingTask& task,
                                                      const fs::path& source, const std::string& source_sha) {
  std::string source_text = path_record_text(source);
  // An empty optional equals no string, so a task not staged before gives false here.
  bool reused = task.staging_sha256 == source_sha && task.staging_path == source_text;
  if (auto recorded = context.record_staging({task.operation_id, source_text, source_sha, task.byte_size}); !recorded) {
    return std::unexpected(StagingError::store(std::move(recorded).error()));
  }
  return StagedUpload{source, source_sha, source_sha, task.byte_size, reused, /*encrypted=*/false};
}

// The container recorded for the operation, when it may be sent again as it
// is: its sidecar names the current source content, and the recorded path
// lies inside the staging folder and still holds the recorded bytes.
std::expected<std::optional<StagedUpload>, StagingError> reusable_container(const StagingContext& context,
                                                                            const StagingTask& task,
                                                                            const fs::path& sidecar,
                                                                            const std::string& source_sha) {
  // The cheapest test comes first. A sidecar that could not be read is nullopt and differs from
  // every hash, and the match is byte for byte, so even a trailing newline in the sidecar would
  // force a new container.
  if (read_sidecar(sidecar) != source_sha) return std::nullopt;
  if (!task.staging_path || !task.staging_sha256) return std::nullopt;
  fs::path recorded(*task.staging_path);
  if (!path_inside_folder(context.staging_dir, recorded)) return std::nullopt;
  std::error_code ec;
  // An error from exists also counts as absent and leads to a new container. From here on, a
  // failure to hash or measure the file ends the staging with an error instead.
  if (!fs::exists(recorded, ec)) return std::nullopt;
  std::string staged_sha = TERVOX_TRY_MAP(sha256_file(recorded), fs_error);
  if (staged_sha != *task.staging_sha256) return std::nullopt;
  std::uint64_t size = TERVOX_TRY_MAP(size_of(recorded), fs_error);
  return StagedUpload{recorded, staged_sha, source_sha, size, /*reused=*/true, /*encrypted=*/true};
}

std::expected<StagedUpload, StagingError> stage_encrypted(const StagingContext& context, const StagingTask& task,
                                                          const fs::path& source, const std::string& source_sha) {
  // The operation id names files inside the staging folder; anything but the
  // id form could name a path elsewhere.
  if (!is_random_id(task.operation_id)) {
    return std::unexpected(
        fs_error(IoError(IoErrorKind::InvalidInput, fmt::format("invalid operation id {:?}", task.operation_id))));
  }
  // The folder is the profile's, for this user alone.
  if (auto made = platform::make_private_folders(context.staging_dir); !made) {
    return std::unexpected(fs_error(std::move(made).error()));
  }

  fs::path container = context.staging_dir / (task.operation_id + std::string(kContainerExtension));
  fs::path sidecar = context.staging_dir / (task.operation_id + std::string(kSidecarExtension));

  auto reusable = TERVOX_TRY(reusable_container(context, task, sidecar, source_sha));
  if (reusable) return std::move(*reusable);

  // The key is asked for only once reuse has been ruled out, so a retry with an intact container
  // works while the key is absent.
  if (!context.master_key) return std::unexpected(StagingError::missing_master_key());
  auto info = TERVOX_TRY_MAP(encrypt_file(source, container, *context.master_key), StagingError::encryption);

  // The source may change while it is being encrypted, or may have changed since a hash given by
  // the task was taken. Without this second hash, the container could be sent under a source hash
  // that does not describe it.
  std::string after = TERVOX_TRY_MAP(sha256_file(source), fs_error);
  if (after != source_sha) return std::unexpected(StagingError::local_changed(source));

  // Written only after the check above, so the sidecar does not name a hash the source failed to
  // match. If recording then fails, both files stay, and the next run reuses the container only if
  // the task's recorded hash fits it.
  TERVOX_TRY_MAP(platform::write_file_atomic(sidecar, source_sha), fs_error);
  std::string container_text = path_record_text(container);
  if (auto recorded = context.record_staging({task.operation_id, container_text, info.sha256, info.stored_size});
      !recorded) {
    return std::unexpected(StagingError::store(std::move(recorded).error()));
  }
  return StagedUpload{container, info.sha256, source_sha, info.stored_size, /*reused=*/false, /*encrypted=*/true};
}

}  // namespace

// Each factory pairs a kind with the detail type that text() later takes out with std::get; a
// mismatched pair would make text() throw.
StagingError StagingError::local_changed(fs::path source) {
  return StagingError(StagingErrorKind::LocalChanged, std::move(source));
}
StagingError StagingError::missing_master_key() { return StagingError(StagingErrorKind::MissingMasterKey, {}); }
StagingError StagingError::store(IoError failure) { return StagingError(StagingErrorKind::Store, std::move(failure)); }
StagingError StagingError::filesystem(IoError error) {
  return StagingError(StagingErrorKind::Filesystem, std::move(error));
}
StagingError StagingError::encryption(ContainerError error) {
  return StagingError(StagingErrorKind::Encryption, std::move(error));
}

std::string StagingError::text() const {
  switch (kind_) {
    case StagingErrorKind::LocalChanged:
      return local_changed_text(std::get<fs::path>(detail_));
    case StagingErrorKind::MissingMasterKey:
      return std::string(kMissingMasterKeyText);
    case StagingErrorKind::Store:
      return std::string(kStoreErrorPrefix) + std::get<IoError>(detail_).text();
    case StagingErrorKind::Filesystem:
      return std::string(kFilesystemErrorPrefix) + std::get<IoError>(detail_).text();
    case StagingErrorKind::Encryption:
      return std::string(kEncryptionErrorPrefix) + std::get<ContainerError>(detail_).text();
  }
  return {};
}

// A hash supplied by the task is taken as it is, so a plain job with one is staged without its
// file being read here.
std::expected<StagedUpload, StagingError> prepare_upload_staging(const StagingContext& context, const StagingTask& task,
                                                                 const fs::path& source_path) {
  std::string source_sha =
      task.source_sha256 ? *task.source_sha256 : TERVOX_TRY_MAP(sha256_file(source_path), fs_error);
  if (!task.encrypted) return stage_plain(context, task, source_path, source_sha);
  return stage_encrypted(context, task, source_path, source_sha);
}

// Returns how many files went, 0 to 2; a failed removal is just not counted. The encrypted test
// matters because a plain job's staged path is the user's own source file, which must stay.
int remove_staged_files(const fs::path& staging_dir, std::string_view operation_id, const StagedUpload& staged) {
  int removed = 0;
  if (staged.encrypted && path_inside_folder(staging_dir, staged.path) &&
      platform::remove_file(staged.path).has_value()) {
    ++removed;
  }
  // Only an encrypted job's staging writes a sidecar.
  if (staged.encrypted && is_random_id(operation_id)) {
    const fs::path sidecar = staging_dir / (std::string(operation_id) + std::string(kSidecarExtension));
    if (platform::remove_file(sidecar).has_value()) ++removed;
  }
  return removed;
}

// The result is a view into file_name and lives only as long as it does. A valid id followed by
// ".tervox.tmp" yields the id; the same id followed by ".txt" yields nothing.
std::optional<std::string_view> staging_file_operation(std::string_view file_name) {
  constexpr std::size_t kIdLength = 32;
  if (file_name.size() <= kIdLength || file_name[kIdLength] != '.') return std::nullopt;
  const std::string_view id = file_name.substr(0, kIdLength);
  if (!is_random_id(id)) return std::nullopt;
  // The container and the sidecar, and the temporary files they are written to.
  constexpr std::string_view kNames[] = {".tervox", ".tervox.tmp", ".source-sha256", ".source-sha256.tervox.tmp"};
  const std::string_view rest = file_name.substr(kIdLength);
  if (std::ranges::find(kNames, rest) == std::end(kNames)) return std::nullopt;
  return id;
}

// A missing folder counts as nothing to remove. If is_over fails, the sweep stops with that error,
// and files already removed stay removed.
std::expected<int, IoError> sweep_staging_folder(const fs::path& staging_dir, const OperationIsOver& is_over) {
  std::error_code ec;
  fs::directory_iterator it(staging_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  // Names are gathered before anything is deleted, so the folder does not change under the
  // iterator.
  std::vector<std::pair<fs::path, std::string>> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto id = staging_file_operation(name)) candidates.emplace_back(it->path(), std::string(*id));
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends as if finished;
  // only ec tells the two apart. Nothing has been removed at this point.
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  int removed = 0;
  for (const auto& [path, id] : candidates) {
    if (!TERVOX_TRY(is_over(id))) continue;
    // Unlinked by name: a link planted here goes, its target stays.
    if (platform::remove_file(path).has_value()) ++removed;
  }
  return removed;
}

// Compares whole components after links and dots are resolved, so /a/staging does not contain
// /a/staging-old/x, which a plain prefix test would accept. Relative paths, the folder itself and
// paths that cannot be resolved give false. The target need not exist.
bool path_inside_folder(const fs::path& folder, const fs::path& path) {
  if (!path.is_absolute() || folder.empty()) return false;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto b = base.begin(), t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    // A trailing separator of the folder shows up as an empty last component.
    if (b->empty() && std::next(b) == base.end()) break;
    if (t == target.end() || *b != *t) return false;
  }
  // Strictly below: at least one more non-empty component.
  for (; t != target.end(); ++t) {
    if (!t->empty()) return true;
  }
  return false;
}

// Turns a path into valid UTF-8, with U+FFFD for each byte that fits no character. Valid paths
// come out unchanged; a replaced byte is lost, so such text no longer leads back to the file.
std::string path_record_text(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // character, such as a stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    if (ok && len > 1) {
      // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
      // For C3 A9, 0x03 shifted by six and joined with 0x29 gives U+00E9.
      std::uint32_t cp = c & (0x7f >> len);
      for (std::size_t k = 1; k < len && ok; ++k) {
        auto cc = static_cast<unsigned char>(bytes[i + k]);
        ok = (cc & 0xc0) == 0x80;
        cp = (cp << 6) | (cc & 0x3f);
      }
      // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // kMin is indexed by length. C0 AF decodes to 0x2F, below the 0x80 minimum for two bytes, so
      // it is refused.
      ok = ok && cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      // Only one byte is skipped, so a valid character right after a broken lead byte survives. A
      // cut-off E2 82 at the end gives two replacements.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace tervox::tervox_file
