#pragma once
// The storage side of the service double: stored objects, resumable upload
// sessions, received batches and the count of storage requests in flight.
// A stored object is a view of a live drive file of the account state (see
// drive_state.h): uploads create and update drive files, and these objects,
// the manifest and the downloads all read them.
//
// Endpoints (all account-scoped):
//   POST   /api/v1/storage/resumable/fast?path&area&section   body streamed to disk; "X-Tervox-" headers
//   POST   /api/v1/storage/sync/batch?root_id&area&section    gzip or identity; bodies cut by stored_size
//   POST   /api/v1/storage/resumable/start                    StartUploadRequest JSON; resumes by operation_id
//   PUT    /api/v1/storage/resumable/{id}/chunk/{n}           exact chunk length
//   POST   /api/v1/storage/resumable/{id}/complete            all chunks present, SHA-256 checked
//   DELETE /api/v1/storage/resumable/{id}
//   GET    /api/v1/storage/download?path&area                 streamed from disk
//
// Every SHA-256 the client gives is checked against the bytes (and, in area
// "plain", the content hash too, the stored bytes being the content). Every
// upload (fast, batch item, session) is idempotent by its operation id. Batch
// files are stored under "<root name>/<relative_path>". Contents live as files
// in the double's state folder, so large transfers are never held in memory.
// A download answers a Range of one span (206 with Content-Range, 416 from
// the size on).
//
// In flight: a storage request counts from the moment the double starts
// answering it (faults' stalls included) until its reply head is ready, per
// base URL "<scheme>://<Host header>". Scripted 429 and 503 replies with
// Retry-After come from `FakeService::inject`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervox::fake_service {

struct StoredObject {
  std::string account_id;
  std::string area;
  std::string path;
  std::string file_id;
  std::uint64_t revision = 0;
  std::uint64_t original_size = 0;
  std::uint64_t stored_size = 0;
  std::string content_hash;
  std::string blob_sha256;
  std::filesystem::path blob;  // the file holding the stored bytes
};

struct UploadSessionInfo {
  std::string upload_id;
  std::string operation_id;
  std::string account_id;
  std::string path;
  std::string area;
  std::uint64_t stored_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t total_chunks = 0;
  std::vector<std::uint64_t> received_chunks;  // ascending
  std::string state;                           // "open", "completed" or "aborted"
};

// One file of a batch as received, for counting what was sent how often.
struct BatchItemRecord {
  std::string relative_path;
  std::string operation_id;
  std::string status;  // the item's status answered ("stored", "unchanged", a refusal)
};

// One batch as received.
struct BatchRecord {
  std::string content_encoding;   // as sent ("gzip", "identity" or empty)
  std::uint64_t plain_bytes = 0;  // after decompression
  std::string manifest;           // the manifest JSON text
  std::vector<std::string> bodies;
  // The files of a well-formed batch, in manifest order; none for a batch
  // refused as a whole.
  std::vector<BatchItemRecord> items;
  int status = 0;  // the status answered
};

class StorageDouble {
 public:
  StorageDouble(std::filesystem::path folder);
  ~StorageDouble();
  StorageDouble(const StorageDouble&) = delete;
  StorageDouble& operator=(const StorageDouble&) = delete;

  // The live drive file with stored bytes at storage path `path`.
  std::optional<StoredObject> object(std::string_view account_id, std::string_view area, std::string_view path) const;
  // Every live drive file with stored bytes, of every account.
  std::vector<StoredObject> objects() const;
  // The stored bytes of an object (for small objects in tests).
  std::optional<std::string> content(std::string_view account_id, std::string_view area, std::string_view path) const;
  // Stores an object directly, as if uploaded; answers its file id (empty when
  // the bytes cannot be written to the state folder).
  std::string put_object(const std::string& account_id, const std::string& area, const std::string& path,
                         std::string_view bytes);

  std::optional<UploadSessionInfo> session_by_operation(std::string_view operation_id) const;
  // Chunk size of sessions started from now on (default 8 MiB).
  void set_chunk_size(std::uint64_t bytes);

  std::vector<BatchRecord> batches() const;

  // The most storage requests of `base_url` in flight at once since the start
  // or the last reset, and how many are in flight now.
  std::size_t max_in_flight(std::string_view base_url) const;
  std::size_t in_flight(std::string_view base_url) const;
  void reset_in_flight_peaks();

  struct Internals;
  Internals& internals() { return *in_; }

 private:
  std::unique_ptr<Internals> in_;
};

}  // namespace tervox::fake_service
