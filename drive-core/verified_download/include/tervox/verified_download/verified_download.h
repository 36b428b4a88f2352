#pragma once
// The verified download: one remote file into one local destination, resumable
// within a call and across runs, accepted only when its length and SHA-256
// agree with everything known about it, and never over an existing file.
//
//   auto request = client.request("GET", base + "/api/v1/drive/sync-files/" + id + "/download")
//                      .header("Cookie", cookie).query("revision", "3");
//   auto bytes = TERVOX_TRY(download_blob_to_file(request, dest, size, hash, StopSource::retry_observer()));
//
// Side files, all in the destination's folder, named by the destination's file
// name followed by a suffix (for "photo.jpg"):
//
//   photo.jpg.part                 the bytes received so far
//   photo.jpg.part.json            checkpoint: binds the part to this download
//   photo.jpg.part.new             the next checkpoint, flushed, then renamed over it
//   photo.jpg.tervox-receipt.json  receipt of a completed download (never removed)
//
// Checkpoint and receipt are compact JSON objects with their keys in byte order:
//
//   checkpoint {"etag":s|null,"hash":s|null,"identity":s,"size":u64|null}
//              (the first one, written with the part, is {"identity":s})
//   receipt    {"identity":s,"sha256":s,"size":u64}
//
// They are read leniently: an unreadable file or a text that is no JSON counts
// as no file; a key counts only with its JSON type (`size` a non-negative
// integer within 64 bits); other keys are ignored.
//
// Identity (`download_identity`): SHA-256 hex of
//   <URL with query> "|" (Some(<size>) | None) "|" (Some("<hash>") | None)
// so side files of another download are never taken for this one's.
//
// What a call finds beside the destination decides what it does:
//
//   nothing                            create the part and the first checkpoint, fetch from byte 0
//   part + checkpoint of this identity resume with the checkpoint's known values
//   empty part, no checkpoint of ours  adopted as a fresh part (it holds nothing to lose)
//   non-empty part, no checkpoint of ours  AlreadyExists "Unknown partial file preserved"
//   destination, expected size and a matching digest  its length, nothing sent
//   destination otherwise              AlreadyExists "Existing destination was not overwritten"
//
// Order of writes on the way to success: part and first checkpoint; per
// attempt the checkpoint before any body byte; the body; a flush of the part;
// the receipt; the rename of the part to the destination, which never replaces
// a destination that appeared meanwhile; the removal of the checkpoint. Nothing
// here deletes a part file or a destination.
//
// Digests describe what was written: they are read back from the part file,
// never taken from the bytes received. While a body streams, a helper thread
// of the call reads the part behind the writer, so that a large file is not
// read a second time after its last byte; the digest is used only once the
// part is flushed and complete.
//
// A call runs on its caller's thread with blocking I/O (and that helper) and
// takes no lock; nothing keeps two calls for the same destination apart.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/http/http.h"
#include "tervox/platform/io_error.h"

namespace tervox::verified_download {

// How the user stops a transfer.
class StopSource {
 public:
  // The calling thread's retry observer, asked with the idle status: false
  // means stop; without an observer the transfer is never stopped this way.
  static StopSource retry_observer() { return StopSource(nullptr); }
  // A set flag means stop (the full backup's cancel flag). The flag must
  // outlive every call given this source.
  static StopSource cancel_flag(const std::atomic<bool>& flag) { return StopSource(&flag); }

  bool stop_requested() const;

 private:
  explicit StopSource(const std::atomic<bool>* flag) : flag_(flag) {}
  const std::atomic<bool>* flag_;
};

// Texts of this module's own failures.
inline constexpr std::string_view kStoppedText = "Копирование остановлено пользователем";
inline constexpr std::string_view kNotReplayableText = "Request not replayable";
inline constexpr std::string_view kMissingDirectoryText = "Missing directory";
inline constexpr std::string_view kNotAFileNameText = "Destination is not a file name";
inline constexpr std::string_view kDestinationNotOverwrittenText = "Existing destination was not overwritten";
inline constexpr std::string_view kUnknownPartialText = "Unknown partial file preserved";
inline constexpr std::string_view kHashChangedText = "Download revision/hash changed";
inline constexpr std::string_view kIdentityChangedText = "Download identity changed";
inline constexpr std::string_view kMissingContentRangeText = "Missing Content-Range";
inline constexpr std::string_view kInvalidContentRangeText = "Invalid Content-Range";
inline constexpr std::string_view kInvalidRangeStartText = "Invalid range start";
inline constexpr std::string_view kInvalidRangeSizeText = "Invalid range size";
inline constexpr std::string_view kRangeMismatchText = "Range does not match checkpoint";
inline constexpr std::string_view kLargerThanManifestText = "Download larger than manifest";
inline constexpr std::string_view kInterruptedText = "Transfer interrupted; checkpoint preserved";
inline constexpr std::string_view kSha256MismatchText = "Download SHA256 mismatch";
inline constexpr std::string_view kDestinationPreservedText = "Existing destination preserved";

// The response header that carries the SHA-256 of the stored blob.
inline constexpr std::string_view kBlobSha256Header = "X-Tervox-Blob-Sha256";

// One buffer of this size per attempt carries the body into the part file.
inline constexpr std::size_t kCopyBufferSize = 131072;

struct SideFiles {
  std::filesystem::path part;
  std::filesystem::path checkpoint;
  std::filesystem::path checkpoint_new;
  std::filesystem::path receipt;
};
// The side files of `destination`, which must end in a file name.
SideFiles side_files(const std::filesystem::path& destination);

std::string download_identity(std::string_view url, std::optional<std::uint64_t> expected_size,
                              const std::optional<std::string>& expected_hash);

// The start and total of a 206 reply's Content-Range value ("bytes S-E/T").
struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t total = 0;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};
// Fails with InvalidData and the Content-Range texts above; none means the
// header is absent.
[[nodiscard]] std::expected<ContentRange, IoError> parse_content_range(std::optional<std::string_view> value);

// Fetches `request` (a GET that can be copied) into `destination`; answers the
// completed destination's length. The request is copied for every attempt and
// gets a `Range` header when the part already holds bytes. Transient failures
// (connection failures, time-outs, transient statuses, a body that ends early)
// are retried under the retry policy, resuming from the part. A part already
// at or past the known size that does not verify is fetched again whole,
// without `Range`. An existing destination is accepted only with an
// `expected_size` equal to its length and a digest equal to the expected hash
// (or, without one, the receipt's digest of this identity).
//
// An existing destination is judged by one open of it (never through a link
// in its last name): its length, then the receipt when no hash is expected,
// then its digest.
[[nodiscard]] std::expected<std::uint64_t, IoError> download_blob_to_file(
    const http::HttpRequest& request, const std::filesystem::path& destination,
    std::optional<std::uint64_t> expected_size, const std::optional<std::string>& expected_hash, StopSource stop);

// A destination in a folder the caller holds open: the file `name` (one file
// name) of the folder open as `folder`, with its side files beside it. Every
// step works relative to that open folder, so a folder of its path that is
// renamed or swapped for a link meanwhile cannot move the download. Error
// texts name the file as `shown`. The folder must stay open during the call.
struct FolderDestination {
  int folder = -1;
  std::string name;
  std::filesystem::path shown;
};
// The same download into a held folder; the folder is not made here. A name
// that is no single file name fails with kNotAFileNameText.
[[nodiscard]] std::expected<std::uint64_t, IoError> download_blob_to_file(
    const http::HttpRequest& request, const FolderDestination& destination,
    std::optional<std::uint64_t> expected_size, const std::optional<std::string>& expected_hash, StopSource stop);

}  // namespace tervox::verified_download
