#include "tervox/verified_download/verified_download.h"


#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "side_file_records.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/optional_text.h"
#include "tervox/foundation/sha256.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/file.h"
#include "tervox/platform/file_ops.h"
#include "tervox/platform/names_at.h"
#include "tervox/retry/retry.h"
#include "tervox/retry/transport_error.h"
#include "tervox/tervox_file/file_hash.h"

namespace tervox::verified_download {
namespace {

namespace fs = std::filesystem;
using http::HttpRequest;
using http::HttpResponse;

IoError error(IoErrorKind kind, std::string_view text) { return IoError(kind, std::string(text)); }

// Printable ASCII (32 to 126) or tab: the header values this module trusts.
bool is_printable(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::optional<std::string_view> printable_header(const HttpResponse& reply, std::string_view name) {
  auto value = reply.header(name);
  if (!value || !is_printable(*value)) return std::nullopt;
  return value;
}

// An unsigned 64-bit decimal: digits only, one optional leading '+'.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using platform::OpenOptions;

// One file of a download: `name` relative to `folder`, which is either
// kWorkingFolder with the file's path or a folder the caller holds open with
// a file name; the texts of errors the program makes name it as `shown`.
struct Place {
  int folder = platform::kWorkingFolder;
  fs::path name;
  fs::path shown;

  Place with_suffix(std::string_view suffix) const {
    fs::path n = name, sh = shown;
    n += suffix;
    sh += suffix;
    return Place{folder, std::move(n), std::move(sh)};
  }
};

// The destination and its side files (see side_files), all in one folder.
struct Places {
  Place destination, part, checkpoint, checkpoint_new, receipt;
};

Places places_of(Place destination) {
  Places places{{},
                destination.with_suffix(".part"),
                destination.with_suffix(".part.json"),
                destination.with_suffix(".part.new"),
                destination.with_suffix(".tervox-receipt.json")};
  places.destination = std::move(destination);
  return places;
}

// Whether anything exists at `place`, links not followed.
[[nodiscard]] std::expected<bool, IoError> entry_exists(const Place& place) {
  return platform::entry_exists_at(place.folder, place.name);
}

[[nodiscard]] std::expected<std::uint64_t, IoError> file_length(const Place& place) {
  return platform::file_length_at(place.folder, place.name);
}

[[nodiscard]] std::expected<std::string, IoError> sha256_of(const Place& place) {
  const auto file = TERVOX_TRY(platform::open_regular_file_at(place.folder, place.name, place.shown));
  return tervox_file::sha256_open_file(file);
}

using internal::Checkpoint;

// A side file's text; none for a missing or unreadable file. A folder or
// anything else that is no regular file reads as no file (a stream read of a
// folder would throw).
std::optional<std::string> read_side_file(const Place& place) {
  auto text = platform::read_whole_file_at(place.folder, place.name, place.shown);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<Checkpoint> read_checkpoint(const Place& place) {
  const auto text = read_side_file(place);
  if (!text) return std::nullopt;
  return internal::parse_checkpoint(*text);
}

// What all attempts of one call know about the file.
struct Known {
  std::optional<std::uint64_t> size;
  std::optional<std::string> hash;
  std::optional<std::string> etag;
};

// Writes `text` to `place` (created or truncated) and flushes it to disk.
[[nodiscard]] std::expected<void, IoError> write_flushed(const Place& place, std::string_view text) {
  auto file = TERVOX_TRY(platform::open_file_at(
      place.folder, place.name,
      {.access = OpenOptions::Access::Write, .create = OpenOptions::Create::IfMissing, .truncate = true, .mode = 0644}));
  TERVOX_TRY(file.write_all(text));
  TERVOX_TRY(file.sync());
  return file.close();
}

// The SHA-256 of the part file, read back from the file itself by a second
// thread that follows the writer: the digest describes the bytes that were
// written (as reading the flushed file afterwards would) without a second
// pass over a large file once the body has arrived. The writer publishes how
// far the file is written; the reader never reads past that point.
class TrailingHash {
 public:
  explicit TrailingHash(const Place& part) {
    auto opened = platform::open_file_at(part.folder, part.name, {});
    if (!opened) return;  // no reader: the caller hashes the part itself
    file_ = std::move(*opened);
    try {
      thread_ = std::thread([this] { run_guarded(); });
    } catch (const std::system_error&) {
      failed_ = true;  // no helper thread: the caller hashes the part itself
    }
  }
  TrailingHash(const TrailingHash&) = delete;
  TrailingHash& operator=(const TrailingHash&) = delete;
  ~TrailingHash() { stop(); }

  void written_up_to(std::uint64_t end) {
    {
      std::lock_guard lock(mu_);
      written_ = end;
    }
    cv_.notify_one();
  }
  // The digest of the first `length` bytes, or none when the reader failed
  // (the caller then hashes the file itself).
  std::optional<std::string> finish(std::uint64_t length) {
    written_up_to(length);
    stop();
    if (failed_ || hashed_ != length) return std::nullopt;
    return hash_.finish();
  }

 private:
  void stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // The top of the helper thread: nothing it meets leaves it; a failure only
  // makes the caller hash the part itself.
  void run_guarded() {
    try {
      run();
    } catch (const std::exception&) {
      failed_ = true;
    }
  }

  void run() {
    if (!hash_.ok()) {
      failed_ = true;
      return;
    }
    std::vector<char> buffer(kHashBlock);
    while (true) {
      std::uint64_t end = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || written_ > hashed_; });
        if (written_ <= hashed_) return;  // done and caught up
        end = written_;
      }
      while (hashed_ < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - hashed_, buffer.size()));
        const auto read = file_.read_at(std::span<char>(buffer.data(), want), hashed_);
        const std::ptrdiff_t n = read ? static_cast<std::ptrdiff_t>(*read) : -1;
        if (n > 0) hash_.update(buffer.data(), static_cast<std::size_t>(n));
        if (n <= 0 || !hash_.ok()) {
          failed_ = true;
          return;
        }
        hashed_ += static_cast<std::uint64_t>(n);
      }
    }
  }

  static constexpr std::size_t kHashBlock = 1 << 20;
  platform::File file_;
  Sha256 hash_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t written_ = 0;
  bool done_ = false;
  // Owned by the reader thread until it is joined.
  std::uint64_t hashed_ = 0;
  bool failed_ = false;
  std::thread thread_;
};

struct Download {
  const HttpRequest& request;
  Places files;
  std::string identity;
  StopSource stop;
  Known known;

  [[nodiscard]] std::expected<std::uint64_t, IoError> attempt();
  [[nodiscard]] std::expected<std::uint64_t, IoError> finish(std::uint64_t count, std::optional<std::string> digest);
  [[nodiscard]] std::expected<void, IoError> copy_body_limited(HttpResponse& reply, platform::File& part,
                                                               std::uint64_t& offset, TrailingHash& hash);
  [[nodiscard]] std::expected<void, IoError> write_checkpoint();
};

std::expected<void, IoError> Download::write_checkpoint() {
  if (auto r =
          write_flushed(files.checkpoint_new, internal::checkpoint_text(identity, known.etag, known.hash, known.size));
      !r)
    return r;
  return platform::rename_replace_durable_at(files.checkpoint.folder, files.checkpoint_new.name, files.checkpoint.name);
}

std::expected<void, IoError> Download::copy_body_limited(HttpResponse& reply, platform::File& part,
                                                         std::uint64_t& offset, TrailingHash& hash) {
  std::vector<char> buffer(kCopyBufferSize);
  const StopCheck stop_check = [this] { return stop.stop_requested(); };
  while (true) {
    if (stop.stop_requested()) return std::unexpected(error(IoErrorKind::Interrupted, kStoppedText));
    auto n = reply.read(buffer, stop_check);
    if (!n) {
      // The reader's own stop text is the HTTP layer's; a stop here is this module's.
      if (n.error().kind() == IoErrorKind::Interrupted) {
        return std::unexpected(error(IoErrorKind::Interrupted, kStoppedText));
      }
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) return {};
    offset += *n;
    if (known.size && offset > *known.size) {
      return std::unexpected(error(IoErrorKind::InvalidData, kLargerThanManifestText));
    }
    if (auto w = part.write_all(std::string_view(buffer.data(), *n)); !w) return w;
    hash.written_up_to(offset);
  }
}

std::expected<std::uint64_t, IoError> Download::attempt() {
  if (stop.stop_requested()) return std::unexpected(error(IoErrorKind::Interrupted, kStoppedText));
  const std::uint64_t have = TERVOX_TRY(file_length(files.part));

  // A complete part that verifies needs no request.
  if (known.size == have && known.hash) {
    auto digest = sha256_of(files.part);
    if (digest && *digest == *known.hash) return finish(have, std::move(*digest));
  }

  auto copy = request.try_clone();
  if (!copy) return std::unexpected(error(IoErrorKind::Other, kNotReplayableText));
  // A part at or past the known size did not verify above: its bytes are of
  // no use, and a ranged request past the end would be refused for ever.
  const bool start_over = known.size && have >= *known.size;
  const std::uint64_t asked_from = start_over ? 0 : have;
  if (asked_from > 0) copy->header("Range", "bytes=" + std::to_string(asked_from) + "-");

  auto sent = retry::send_with_retry(std::move(*copy));
  if (!sent) return std::unexpected(IoError::wrapping(IoErrorKind::Other, std::move(sent.error())));
  HttpResponse& reply = *sent;

  if (auto blob_hash = printable_header(reply, kBlobSha256Header)) {
    if (known.hash && *known.hash != *blob_hash) {
      return std::unexpected(error(IoErrorKind::InvalidData, kHashChangedText));
    }
    if (!known.hash) known.hash = std::string(*blob_hash);
  }
  if (!known.hash) {
    auto etag = printable_header(reply, "ETag");
    if (known.etag && etag && *known.etag != *etag) {
      return std::unexpected(error(IoErrorKind::InvalidData, kIdentityChangedText));
    }
    known.etag = etag ? std::optional<std::string>(std::string(*etag)) : std::nullopt;
  }

  const bool partial = reply.status() == 206;
  std::uint64_t offset = 0;
  if (partial) {
    const ContentRange range = TERVOX_TRY(parse_content_range(printable_header(reply, "Content-Range")));
    if (range.start != asked_from || (known.size && range.total != *known.size)) {
      return std::unexpected(error(IoErrorKind::InvalidData, kRangeMismatchText));
    }
    known.size = range.total;
    offset = asked_from;
  } else if (!known.size) {
    if (auto length = printable_header(reply, "Content-Length")) known.size = parse_u64(*length);
  }

  TERVOX_TRY(write_checkpoint());

  auto part =
      TERVOX_TRY(platform::open_file_at(files.part.folder, files.part.name, {.access = OpenOptions::Access::Write}));
  if (!partial) TERVOX_TRY(part.truncate(0));
  TERVOX_TRY(part.seek(offset));
  TrailingHash trailing(files.part);
  trailing.written_up_to(offset);  // the bytes kept from earlier attempts
  auto copied = copy_body_limited(reply, part, offset, trailing);
  // The flush decides whatever the copy did: bytes that did not reach the disk
  // must not count at the next attempt.
  TERVOX_TRY(part.sync());
  TERVOX_TRY(part.close());
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (known.size && offset != *known.size) return std::unexpected(error(IoErrorKind::UnexpectedEof, kInterruptedText));
  std::optional<std::string> digest = trailing.finish(offset);
  if (!digest) {
    auto computed = sha256_of(files.part);
    if (!computed && !known.hash) return std::unexpected(std::move(computed.error()));
    if (computed) digest = std::move(*computed);
  }
  if (known.hash && digest != known.hash) return std::unexpected(error(IoErrorKind::InvalidData, kSha256MismatchText));
  return finish(offset, std::move(digest));
}

// `digest` is the part's SHA-256 when it was just computed from the flushed file.
std::expected<std::uint64_t, IoError> Download::finish(std::uint64_t count, std::optional<std::string> digest) {
  if (TERVOX_TRY(entry_exists(files.destination))) {
    return std::unexpected(error(IoErrorKind::AlreadyExists, kDestinationPreservedText));
  }
  if (!digest) digest = TERVOX_TRY(sha256_of(files.part));
  const Place& receipt = files.receipt;
  TERVOX_TRY(
      platform::write_file_atomic_at(receipt.folder, receipt.name, internal::receipt_text(identity, *digest, count)));
  auto renamed = platform::rename_no_replace_at(files.destination.folder, files.part.name, files.destination.name);
  if (!renamed) {
    if (renamed.error().kind() == IoErrorKind::AlreadyExists) {
      return std::unexpected(error(IoErrorKind::AlreadyExists, kDestinationPreservedText));
    }
    return std::unexpected(std::move(renamed.error()));
  }
  // A checkpoint left behind is never read again while the destination exists.
  (void)platform::remove_file_at(files.checkpoint.folder, files.checkpoint.name);
  return count;
}

// An existing destination, open as `file`: accepted only when it is provably
// this download.
std::expected<std::uint64_t, IoError> confirm_existing(const platform::File& file, const Places& files,
                                                       const std::string& identity,
                                                       std::optional<std::uint64_t> expected_size,
                                                       const std::optional<std::string>& expected_hash) {
  const std::uint64_t length = file.size();
  if (expected_size && *expected_size == length) {
    std::optional<std::string> compare = expected_hash;
    if (!compare) {
      const auto text = read_side_file(files.receipt);
      if (auto receipt = text ? internal::parse_receipt(*text) : std::nullopt;
          receipt && receipt->identity == identity) {
        compare = receipt->sha256;
      }
    }
    if (compare) {
      auto digest = tervox_file::sha256_open_file(file);
      if (digest && *digest == *compare) return length;
    }
  }
  return std::unexpected(error(IoErrorKind::AlreadyExists, kDestinationNotOverwrittenText));
}

// The first checkpoint holds only the identity; it replaces any file there.
std::expected<void, IoError> write_first_checkpoint(const Places& files, const std::string& identity) {
  return write_flushed(files.checkpoint, internal::first_checkpoint_text(identity));
}

// Creates the part file (it must not exist yet) and the first checkpoint.
std::expected<void, IoError> start_part(const Places& files, const std::string& identity) {
  auto part = TERVOX_TRY(platform::open_file_at(
      files.part.folder, files.part.name,
      {.access = OpenOptions::Access::Write, .create = OpenOptions::Create::Exclusive, .mode = 0644}));
  TERVOX_TRY(part.close());
  return write_first_checkpoint(files, identity);
}

}  // namespace

bool StopSource::stop_requested() const {
  if (flag_ != nullptr) return flag_->load(std::memory_order_relaxed);
  return retry::is_cancelled();
}

SideFiles side_files(const fs::path& destination) {
  const fs::path folder = destination.parent_path();
  const std::string name = destination.filename().string();
  return SideFiles{folder / (name + ".part"), folder / (name + ".part.json"), folder / (name + ".part.new"),
                   folder / (name + ".tervox-receipt.json")};
}

std::string download_identity(std::string_view url, std::optional<std::uint64_t> expected_size,
                              const std::optional<std::string>& expected_hash) {
  std::string text(url);
  text += '|';
  append_optional_number(text, expected_size);
  text += '|';
  append_optional_text(text, expected_hash);
  return sha256_hex(text);
}

std::expected<ContentRange, IoError> parse_content_range(std::optional<std::string_view> value) {
  if (!value) return std::unexpected(error(IoErrorKind::InvalidData, kMissingContentRangeText));
  constexpr std::string_view kUnit = "bytes ";
  if (!value->starts_with(kUnit)) return std::unexpected(error(IoErrorKind::InvalidData, kInvalidContentRangeText));
  const std::string_view rest = value->substr(kUnit.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(error(IoErrorKind::InvalidData, kInvalidContentRangeText));
  }
  const std::string_view span = rest.substr(0, slash);
  const std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::unexpected(error(IoErrorKind::InvalidData, kInvalidRangeStartText));
  const auto start = parse_u64(span.substr(0, dash));
  if (!start) return std::unexpected(error(IoErrorKind::InvalidData, kInvalidRangeStartText));
  const auto total = parse_u64(rest.substr(slash + 1));
  if (!total) return std::unexpected(error(IoErrorKind::InvalidData, kInvalidRangeSizeText));
  return ContentRange{*start, *total};
}

namespace {

[[nodiscard]] std::expected<std::string, IoError> identity_of(const HttpRequest& request,
                                                              std::optional<std::uint64_t> expected_size,
                                                              const std::optional<std::string>& expected_hash) {
  auto copy = request.try_clone();
  if (!copy) return std::unexpected(error(IoErrorKind::Other, kNotReplayableText));
  auto url = copy->built_url();
  if (!url) return std::unexpected(IoError::wrapping(IoErrorKind::Other, std::move(url.error())));
  return download_identity(*url, expected_size, expected_hash);
}

// The download once its destination's folder exists.
std::expected<std::uint64_t, IoError> download_to(const HttpRequest& request, const Places& files,
                                                  const std::string& identity,
                                                  std::optional<std::uint64_t> expected_size,
                                                  const std::optional<std::string>& expected_hash, StopSource stop) {
  // An existing destination is judged through one open: its kind, length
  // and digest all come from the file that open found.
  const Place& dest = files.destination;
  auto existing = platform::open_regular_file_at(dest.folder, dest.name, dest.shown);
  if (existing) return confirm_existing(*existing, files, identity, expected_size, expected_hash);
  // Anything else there (a link, a folder, a special or unreadable file) is
  // never this download's copy.
  if (existing.error().kind() != IoErrorKind::NotFound && TERVOX_TRY(entry_exists(dest))) {
    return std::unexpected(error(IoErrorKind::AlreadyExists, kDestinationNotOverwrittenText));
  }

  const std::optional<Checkpoint> checkpoint = read_checkpoint(files.checkpoint);
  const bool ours = checkpoint && checkpoint->identity == identity;
  bool fresh = true;
  if (TERVOX_TRY(entry_exists(files.part))) {
    // An empty part holds nothing to lose: a crash between creating it and
    // writing its first checkpoint must not block this destination for ever.
    if (!ours && TERVOX_TRY(file_length(files.part)) > 0) {
      return std::unexpected(error(IoErrorKind::AlreadyExists, kUnknownPartialText));
    }
    if (ours) {
      fresh = false;
    } else {
      TERVOX_TRY(write_first_checkpoint(files, identity));
    }
  } else {
    TERVOX_TRY(start_part(files, identity));
  }

  Download download{request, files, identity, stop, Known{expected_size, expected_hash, std::nullopt}};
  if (!fresh) {
    if (!download.known.size) download.known.size = checkpoint->size;
    if (!download.known.hash) download.known.hash = checkpoint->hash;
    download.known.etag = checkpoint->etag;
  }
  return retry::retry_transient([&] { return download.attempt(); });
}

}  // namespace

std::expected<std::uint64_t, IoError> download_blob_to_file(const http::HttpRequest& request,
                                                            const fs::path& destination,
                                                            std::optional<std::uint64_t> expected_size,
                                                            const std::optional<std::string>& expected_hash,
                                                            StopSource stop) {
  const std::string identity = TERVOX_TRY(identity_of(request, expected_size, expected_hash));
  const fs::path folder = destination.parent_path();
  if (destination.empty() || folder.empty() || destination == destination.root_path()) {
    return std::unexpected(error(IoErrorKind::Other, kMissingDirectoryText));
  }
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(error(IoErrorKind::Other, kNotAFileNameText));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return download_to(request, places_of(Place{platform::kWorkingFolder, destination, destination}), identity, expected_size,
                     expected_hash, stop);
}

std::expected<std::uint64_t, IoError> download_blob_to_file(const http::HttpRequest& request,
                                                            const FolderDestination& destination,
                                                            std::optional<std::uint64_t> expected_size,
                                                            const std::optional<std::string>& expected_hash,
                                                            StopSource stop) {
  const std::string identity = TERVOX_TRY(identity_of(request, expected_size, expected_hash));
  if (destination.folder < 0) return std::unexpected(error(IoErrorKind::Other, kMissingDirectoryText));
  const std::string_view name = destination.name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(error(IoErrorKind::Other, kNotAFileNameText));
  }
  return download_to(request, places_of(Place{destination.folder, destination.name, destination.shown}), identity,
                     expected_size, expected_hash, stop);
}

}  // namespace tervox::verified_download
