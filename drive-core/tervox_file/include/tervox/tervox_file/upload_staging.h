#pragma once
// Staging of the bytes of one claimed upload operation.
//
// A plain job sends its source file itself. An encrypted job sends a
// container of the source written into the staging folder as
// "<operation id>.tervox", with a sidecar "<operation id>.source-sha256"
// holding the SHA-256 of the source it was made from (64 lower-case hex, no
// line end). Later attempts of the same operation reuse that container while
// the source content is unchanged, so an interrupted resumable upload goes on
// against the very same bytes.
//
//   no container --stage--> container + sidecar --upload completed--> nothing
//        ^                        |  (source changed: written again)
//        +------------------------+
//
// A process that ends between the completion and the removal leaves both
// behind; the start-up sweeps the files of operations that are over.
//
// Paths recorded in the index are trusted only inside the staging folder: a
// recorded staging path elsewhere is never hashed, sent or deleted, and a new
// container is written instead.
//
// Thread safety: several workers may stage different operations at once; no
// two may stage the same operation id. There are no locks here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tervox/platform/io_error.h"
#include "tervox/tervox_file/container.h"

namespace tervox::tervox_file {

// The fields of a claimed upload operation that staging reads.
struct StagingTask {
  std::string operation_id;     // 32 lower-case hexadecimal characters
  bool encrypted = false;       // the job's encryption is "encrypted"
  std::uint64_t byte_size = 0;  // the size the last scan recorded
  std::optional<std::string> staging_path;
  std::optional<std::string> staging_sha256;
  // The source's content hash, when the caller already holds it for the
  // source as it is now (the fingerprint cache under the file's current
  // stamp); staging then does not hash the source first.
  std::optional<std::string> source_sha256;
};

struct StagedUpload {
  std::filesystem::path path;  // the file to send
  std::string blob_sha256;     // SHA-256 of the bytes to send
  std::string content_hash;    // SHA-256 of the plain content
  std::uint64_t stored_size = 0;
  bool reused = false;     // the staged file is the one the operation already recorded
  bool encrypted = false;  // the staged file is a container, to delete after completion
};

// What staging records for the operation in the index store (the store's
// `set_operation_staging`): the staged file's path text, its SHA-256 and its
// size. The store keeps the operation's progress and resumable session only
// while the recorded hash stays the same.
struct StagingRecord {
  std::string_view operation_id;
  std::string_view staging_path;
  std::string_view staging_sha256;
  std::uint64_t total_bytes;
};
// The store step, supplied by the caller. A store failure is returned as an
// IoError of kind Other that carries the store's own error as its inner error
// (IoError::wrapping), so that callers can still test its kind.
using RecordStaging = std::function<std::expected<void, IoError>(const StagingRecord&)>;

struct StagingContext {
  std::filesystem::path staging_dir;  // "staging" in the data folder
  std::optional<MasterKeyView> master_key;
  RecordStaging record_staging;
};

enum class StagingErrorKind { LocalChanged, MissingMasterKey, Store, Filesystem, Encryption };

class StagingError {
 public:
  static StagingError local_changed(std::filesystem::path source);
  static StagingError missing_master_key();
  static StagingError store(IoError failure);
  static StagingError filesystem(IoError error);
  static StagingError encryption(ContainerError error);

  StagingErrorKind kind() const { return kind_; }
  // The carried values, where the kind has one.
  const IoError* io_error() const { return std::get_if<IoError>(&detail_); }
  const ContainerError* container_error() const { return std::get_if<ContainerError>(&detail_); }
  const std::filesystem::path* source_path() const { return std::get_if<std::filesystem::path>(&detail_); }
  std::string text() const;

 private:
  StagingError(StagingErrorKind kind, std::variant<std::monostate, IoError, ContainerError, std::filesystem::path> d)
      : kind_(kind), detail_(std::move(d)) {}
  StagingErrorKind kind_;
  std::variant<std::monostate, IoError, ContainerError, std::filesystem::path> detail_;
};

// Decides and prepares the file to send for `task`, whose source is
// `source_path` (the job's folder joined with the task's relative path).
// Reads the source fully once to hash it, unless `task.source_sha256` is
// given (a plain job then reads nothing here), and once more when a new
// container is written; no stop check, no progress.
[[nodiscard]] std::expected<StagedUpload, StagingError> prepare_upload_staging(
    const StagingContext& context, const StagingTask& task, const std::filesystem::path& source_path);

// Deletes what staging made for an operation once its upload completed: the
// container, when `staged` is one (`encrypted`) inside `staging_dir`, and the
// operation's sidecar. A plain job's source, or any path outside the folder,
// is left alone. Answers how many files were deleted; a failure to delete is
// not an error of the upload (the start-up sweep takes what stays).
int remove_staged_files(const std::filesystem::path& staging_dir, std::string_view operation_id,
                        const StagedUpload& staged);

// The operation id that names a staging file: "<id>.tervox" and
// "<id>.source-sha256" and their temporary files, the id in the form of
// random ids; none for any other name.
std::optional<std::string_view> staging_file_operation(std::string_view file_name);

// Deletes every staging file whose operation `is_over` (completed,
// cancelled, or gone); anything else in the folder stays. Answers how many
// files were deleted; a folder that does not exist holds nothing to delete.
// `is_over` may fail; its error ends the sweep and is the result.
using OperationIsOver = std::function<std::expected<bool, IoError>(std::string_view operation_id)>;
[[nodiscard]] std::expected<int, IoError> sweep_staging_folder(const std::filesystem::path& staging_dir,
                                                               const OperationIsOver& is_over);

// True when `path`, after resolving symbolic links, "." and "..", lies strictly
// below `folder` (also resolved), compared component by component. A relative
// `path`, or one that cannot be resolved, is not inside.
[[nodiscard]] bool path_inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path);

// The text of a path as the index store records it: its bytes when they are
// UTF-8, otherwise with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string path_record_text(const std::filesystem::path& path);

}  // namespace tervox::tervox_file
