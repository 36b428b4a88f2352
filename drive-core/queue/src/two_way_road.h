#pragma once
// The two-way road of "sync_versions" jobs for the queue and the single run:
// the two-way run of the job on the caller's thread, with the caller's stop
// check and progress callback (a run without a callback reports nothing).

#include "tervox/sync_engine/job_context.h"

namespace tervox::queue::internal {

sync_engine::TwoWayRun two_way_road();

}  // namespace tervox::queue::internal
