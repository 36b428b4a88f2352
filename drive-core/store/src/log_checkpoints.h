// Checkpoints of a store connection's write-ahead log.
//
// The engine's own hook copies the log into the database after any commit
// that leaves it above kAutoCheckpointPages, without waiting for anyone. The
// log is rewound to its start only by the next writer that finds no reader
// using it; while several connections read and write all the time (the
// walk's batches, the upload workers, the status reads) that moment rarely
// comes, and the log then grows for the whole of a large first sync, to
// gigabytes for a million files, with every page read searching an ever
// longer log index. Once the log holds kRewindPages, a commit's checkpoint
// therefore waits, through the connection's busy handler, for the log's
// readers to end and rewinds it.
#pragma once

#include "tervox/store/connection.h"

namespace tervox::store::internal {

inline constexpr int kAutoCheckpointPages = 1000;  // the engine's default
inline constexpr int kRewindPages = 8 * kAutoCheckpointPages;

// Checkpoints after the connection's commits as above.
void use_log_checkpoints(StoreConnection& conn);
// No checkpoint after the connection's commits until use_log_checkpoints.
void pause_log_checkpoints(StoreConnection& conn);

}  // namespace tervox::store::internal
