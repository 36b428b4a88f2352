#pragma once
// The two-way road of "sync_versions" jobs for the queue and the single run:
// the two-way run of the job on the caller's thread, with the queue's stop
// check and progress callback.

#include "tervox/sync_engine/job_context.h"
#include "tervox/transport/clients.h"

namespace tervox::queue {

// A run whose clients trust what `settings` says (the extra authority).
sync_engine::TwoWayRun two_way_road(transport::ClientSettings settings);

}  // namespace tervox::queue
