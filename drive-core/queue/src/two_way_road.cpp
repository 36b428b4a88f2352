#include "tervox/queue/two_way_road.h"

#include <utility>

#include "tervox/two_way_run/two_way_run.h"

namespace tervox::queue {

sync_engine::TwoWayRun two_way_road(transport::ClientSettings settings) {
  return [settings = std::move(settings)](
             const sync_engine::TwoWayRequest& r) -> std::expected<sync_engine::TwoWayOutcome, std::string> {
    std::optional<tervox_file::MasterKeyView> key;
    if (r.master_key != nullptr && *r.master_key) key.emplace(**r.master_key);
    const auto ran = r.progress ? two_way_run::two_way_run(r.database_path, *r.job, r.base_url, r.session, key,
                                                           r.state_dir, r.stop, r.progress, settings)
                                : two_way_run::two_way_run_quiet(r.database_path, *r.job, r.base_url, r.session, key,
                                                                 r.state_dir, r.stop, settings);
    if (!ran) return std::unexpected(ran.error());
    return sync_engine::TwoWayOutcome{ran->uploaded, ran->downloaded, ran->moved, ran->deleted, ran->conflicts};
  };
}

}  // namespace tervox::queue
