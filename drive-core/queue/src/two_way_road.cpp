/*
 * Adapts the two-way run to the function type the sync engine expects: it unpacks the request,
 * picks the reporting or quiet variant and converts the result.
 */
#include "two_way_road.h"

#include "tervox/two_way_run/two_way_run.h"

namespace tervox::queue::internal {

sync_engine::TwoWayRun two_way_road() {
  return [](const sync_engine::TwoWayRequest& r)
             -> std::expected<sync_engine::TwoWayOutcome, sync_engine::SyncEngineError> {
    std::optional<tervox_file::MasterKeyView> key;
    // A null pointer and an empty optional both mean that there is no key.
    if (r.master_key != nullptr && *r.master_key) key.emplace(**r.master_key);
    const transport::ServiceEndpoint& service = *r.service;
    const auto ran = r.progress ? two_way_run::two_way_run(r.database_path, *r.job, service.base_url, r.session, key,
                                                           r.state_dir, r.stop, r.progress, service.client_settings)
                                : two_way_run::two_way_run_quiet(r.database_path, *r.job, service.base_url, r.session,
                                                                 key, r.state_dir, r.stop, service.client_settings);
    if (!ran) return std::unexpected(ran.error());
    // Filled by position, so this order must match the fields of TwoWayOutcome.
    return sync_engine::TwoWayOutcome{ran->uploaded, ran->downloaded, ran->moved, ran->deleted, ran->conflicts};
  };
}

}  // namespace tervox::queue::internal
