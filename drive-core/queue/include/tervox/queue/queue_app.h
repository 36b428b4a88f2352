#pragma once
// The application handle of the queue commands: the shared states they use
// and the service endpoint. Cheap to copy into a thread; every copy names the
// same states.
//
// Every job run of this handle takes "sync_versions" jobs down the two-way
// road (the two-way run of tervox/two_way_run) and every other job down the
// one-way road; neither can be left out.

#include <memory>
#include <string_view>

#include "tervox/account/service.h"
#include "tervox/app_state/app_state.h"
#include "tervox/platform/clock.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/sync_engine/job_context.h"
#include "tervox/transport/clients.h"

namespace tervox::queue {

using runtime::kQueueUnavailableText;

struct QueueApp {
  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<secrets::SecretState> secrets;
  std::shared_ptr<runtime::SyncRuntime> runtime;
  transport::ServiceEndpoint service;
  // Polls and the status file's clock; never null.
  platform::Clock* clock = &platform::system_clock();

  runtime::AppHandle handle() const { return app_state::runtime_handle(*app, runtime); }
  // What one job run of this application works with, both roads included.
  sync_engine::JobRunContext job_context() const;
};

// The queue handle of the application over its shared states and its
// service endpoint (whose clock becomes the queue's clock).
QueueApp make_queue_app(std::shared_ptr<app_state::AppState> app, std::shared_ptr<secrets::SecretState> secrets,
                        std::shared_ptr<runtime::SyncRuntime> runtime, const account::AccountService& service);

}  // namespace tervox::queue
