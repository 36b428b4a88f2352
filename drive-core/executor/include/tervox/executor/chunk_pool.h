#pragma once
// The chunk workers of one resumable upload: one to four threads read their
// chunks from the staged file and send them, while the calling thread
// collects their results and records the operation's progress.
//
// Positions in the missing list are handed out in ascending order through one
// atomic counter; results come back in any order through a queue no longer
// than the number of workers. The first failure sets the stop flag: the other
// workers end before their next chunk, later failures are dropped, chunks that
// still succeed are counted. The session and every chunk the service received
// stay for the next attempt.
//
// Workers install the calling thread's retry observer, so a user's pause or
// stop reaches their transfers; they share the caller's storage client (each
// request has its own HTTP handle) and never touch the store.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/executor/executor_context.h"
#include "tervox/store/connection.h"
#include "tervox/transport/clients.h"

namespace tervox::executor {

// The largest chunk size a session plan may name.
inline constexpr std::uint64_t kMaxChunkSize = 67108864;
// Chunk data the workers of one upload hold at once, for chunks up to this size.
inline constexpr std::uint64_t kChunkBytesInFlight = 8388608;
inline constexpr std::size_t kMaxChunkWorkers = 4;

struct ChunkPlan {
  std::filesystem::path staged_path;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;  // 1 or more
  std::string upload_id;
  std::vector<std::uint64_t> missing;  // chunk indexes, ascending
  std::size_t workers = 1;             // at most kMaxChunkWorkers
};

// Workers for chunks of `chunk_size` bytes: 1 above kChunkBytesInFlight,
// else kChunkBytesInFlight / chunk_size capped at kMaxChunkWorkers.
std::size_t chunk_worker_count(std::uint64_t chunk_size);

// Sends the plan's missing chunks with min(workers, missing) threads (none
// when nothing is missing). Every chunk received adds its length to
// `running_total`, which is then recorded as the operation's progress. The
// first failure is the result: `Transfer` for a chunk the service refused or
// one that could not be read (as the storage client's body-read error), or
// `Store` when recording progress failed (which stops the workers too).
[[nodiscard]] std::expected<void, ExecutorError> chunk_worker_pool(const transport::StorageClient& client,
                                                                   store::StoreConnection& conn,
                                                                   std::string_view operation_id, const ChunkPlan& plan,
                                                                   std::uint64_t& running_total);

}  // namespace tervox::executor
