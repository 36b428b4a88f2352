#pragma once
// The application handle of the queue commands: the shared states they use
// and the service endpoint. Cheap to copy into a thread; every copy names the
// same states.

#include <memory>
#include <string>

#include "tervox/app_state/app_state.h"
#include "tervox/platform/clock.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/sync_engine/job_context.h"
#include "tervox/transport/clients.h"

namespace tervox::queue {

inline constexpr std::string_view kQueueUnavailableText = "Очередь недоступна";

struct QueueApp {
  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<secrets::SecretState> secrets;
  std::shared_ptr<runtime::SyncRuntime> runtime;
  // The service endpoint, the same for every client of the application.
  std::string base_url;
  transport::ClientSettings client_settings;
  // The two-way road of "sync_versions" jobs; unset until it is built in.
  sync_engine::TwoWayRun two_way;
  // Polls and the status file's clock; never null.
  platform::Clock* clock = &platform::system_clock();

  runtime::AppHandle handle() const { return app_state::runtime_handle(*app, runtime); }
  // What one job run of this application works with.
  sync_engine::JobRunContext job_context() const;
};

}  // namespace tervox::queue
