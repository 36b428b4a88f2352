#pragma once
// The error of a sync job's run and its steps: their own refusal, or the
// typed error of the store, the service, the storage transfers, the two-way
// state, the job gate or the file system that they pass on. Shown to the
// user by `text()`; the queue takes that text where it records a job's end.

#include "tervox/foundation/error_text.h"
#include "tervox/platform/io_error.h"
#include "tervox/store/store_error.h"
#include "tervox/sync_engine/job_gate.h"
#include "tervox/transport/errors.h"
#include "tervox/two_way/errors.h"

namespace tervox::sync_engine {

using SyncEngineError = ModuleError<store::StoreError, transport::ApiError, transport::StorageError,
                                    two_way::TwoWayError, JobError, IoError>;

}  // namespace tervox::sync_engine
