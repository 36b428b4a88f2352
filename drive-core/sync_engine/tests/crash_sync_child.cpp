// The child of the crash test: one run of a sync job against a service
// double that another process serves, on a data directory that earlier
// children may have left at any point. It opens the index the way the
// application's start-up does (migration, interrupted uploads made
// retryable, staging files of finished uploads swept), runs the job and exits 0 on success, 1 with the run's text on
// standard error otherwise.
//
//   crash_sync_child DATA_DIR JOB_ID BASE_URL CA_FILE   (session text in TERVOX_TEST_SESSION)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tervox/app_state/app_state.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/store/connection.h"
#include "tervox/sync_engine/job_runner.h"

int main(int argc, char** argv) {
  using namespace tervox;
  const char* session = std::getenv("TERVOX_TEST_SESSION");
  if (argc != 5 || session == nullptr) {
    std::fprintf(stderr, "usage: crash_sync_child DATA_DIR JOB_ID BASE_URL CA_FILE\n");
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  auto conn = store::open_store(data_dir / "drive.sqlite");
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().text().c_str());
    return 1;
  }
  if (auto swept = app_state::sweep_staging(*conn, data_dir / app_state::kStagingDirName); !swept) {
    std::fprintf(stderr, "%s\n", swept.error().text().c_str());
    return 1;
  }
  sync_engine::JobRunContext ctx;
  ctx.app.store = std::make_shared<runtime::SharedStore>(std::optional<store::StoreConnection>(std::move(*conn)));
  ctx.app.runtime = std::make_shared<runtime::SyncRuntime>();
  ctx.data_dir = data_dir;
  ctx.device_public_id = "crash-test-device";
  ctx.service.base_url = argv[3];
  ctx.service.client_settings.extra_ca_file = argv[4];
  const auto ran = sync_engine::run_sync_job(ctx, session, std::nullopt, argv[2]);
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().text().c_str());
    return 1;
  }
  return 0;
}
