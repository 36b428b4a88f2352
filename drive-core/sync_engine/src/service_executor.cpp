/*
 * Gives sync workers their two upload steps against the real service. Each call of the factory
 * opens a new storage client and puts it, the staging folder and the optional key into one state
 * that both steps share. A step builds its context from that state, works on the caller's store
 * connection and turns an executor error into an `UploadFailure`.
 */
#include "tervox/sync_engine/service_executor.h"

#include <memory>
#include <utility>

#include "tervox/executor/upload_executor.h"

namespace tervox::sync_engine {
namespace {

// What one worker owns; the context refers into it.
struct WorkerState {
  transport::StorageClient client;
  std::filesystem::path staging_dir;
  std::optional<std::array<unsigned char, tervox_file::kMasterKeySize>> key;

  executor::ExecutorContext context() const {
    return executor::ExecutorContext{
        staging_dir, client,
        key ? std::optional<tervox_file::MasterKeyView>(tervox_file::MasterKeyView(*key)) : std::nullopt};
  }
};

UploadFailure failure_of(const executor::ExecutorError& e) {
  UploadFailure f{e.text(), std::nullopt};
  if (const store::StoreError* s = e.store_error()) f.store = *s;
  // A stop is marked apart, so that `job_worker_loop` goes back to its own stop check instead of
  // recording an error.
  f.stopped = e.is_stop();
  return f;
}

}  // namespace

ExecutorFactory service_executor_factory(UploadEndpoint endpoint) {
  return [endpoint = std::move(endpoint)]() -> std::expected<WorkerExecutor, SyncEngineError> {
    auto client = transport::new_storage_client(endpoint.service.base_url, endpoint.session_text,
                                                endpoint.service.client_settings);
    if (!client) return std::unexpected(std::move(client).error());
    // The endpoint is copied, not moved out, because each worker calls the same factory.
    auto state =
        std::make_shared<const WorkerState>(WorkerState{std::move(*client), endpoint.staging_dir, endpoint.master_key});
    WorkerExecutor ex;
    ex.upload_small_batch = [state](store::StoreConnection& conn, std::string_view job_id,
                                    std::string_view root_id) -> std::expected<std::uint64_t, UploadFailure> {
      auto r = executor::upload_small_batch(conn, state->context(), job_id, root_id);
      if (!r) return std::unexpected(failure_of(r.error()));
      // Files that failed were charged one by one; only a batch that sent
      // nothing is a failure of the step (else "nothing to claim").
      if (r->files == 0 && r->failed > 0) return std::unexpected(UploadFailure{r->first_failure, std::nullopt});
      // With 5 files sent and 3 failed this answers 5 and the worker claims again; 0 ends the job
      // worker's loop.
      return r->files;
    };
    ex.run_large_upload = [state](store::StoreConnection& conn,
                                  std::string_view job_id) -> std::expected<bool, UploadFailure> {
      auto r = executor::run_large_upload(conn, state->context(), job_id);
      if (!r) return std::unexpected(failure_of(r.error()));
      // False means nothing was claimed: a job worker then leaves, a staging worker waits for
      // another large batch.
      return *r;
    };
    return ex;
  };
}

}  // namespace tervox::sync_engine
