#pragma once
// The error of the commands on one job outside the run queue: their own
// refusal, or the typed error of the store, the service, the two-way state,
// the job gate or the credential store that they pass on. Shown to the user by `text()`.

#include "tervox/foundation/error_text.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/store_error.h"
#include "tervox/sync_engine/job_gate.h"
#include "tervox/transport/errors.h"
#include "tervox/two_way/errors.h"

namespace tervox::two_way_commands {

using CommandError = ModuleError<store::StoreError, transport::ApiError, two_way::TwoWayError, sync_engine::JobError,
                                 secrets::SecretStoreError>;

}  // namespace tervox::two_way_commands
