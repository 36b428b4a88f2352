#pragma once
// What the job state folder of a two-way job keeps, and the sweeps that
// remove the rest. Names, with what each is and when it goes:
//
//   download-<64 hex>, conflict-<64 hex>   a server version (plaintext for an encrypted job): kept while a
//                                          journal row stages it or an open conflict names it, else swept
//                                          at the start of a run
//   <copy>.raw, <copy>.raw.tervox-receipt.json, <copy>.decrypt.tmp
//                                          what an interrupted download or decryption left: swept at the
//                                          start of a run
//   <copy>.raw.part, .raw.part.json, .raw.part.new
//                                          a download's resume: kept for the next attempt, swept after a
//                                          run that went through all its passes (it needed no other)
//   <operation>.upload                     an upload's staging copy: kept for the next attempt of the same
//                                          change, swept after a run that went through all its passes
//   <operation>.upload.tmp, .new, .verify, .tervox.tmp, .decrypt.tmp
//                                          temporaries of staging: swept at the start of a run
//   anything else (the journal's backups and their notes)   kept
//
// Threading: on the two-way run's thread, under the job's lock file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tervox/store/connection.h"
#include "tervox/two_way_run/two_way_run.h"

namespace tervox::two_way_run::internal {

// After the journal recovery, before anything is transferred.
[[nodiscard]] std::expected<void, TwoWayRunError> sweep_at_start(store::StoreConnection& conn, std::string_view job_id,
                                                              const std::filesystem::path& state_dir);

// After a run that decided every entry of its three passes: every transfer
// the folder still needs was made, so no resume and no staging copy is
// waited for.
[[nodiscard]] std::expected<void, TwoWayRunError> sweep_after_passes(store::StoreConnection& conn, std::string_view job_id,
                                                                  const std::filesystem::path& state_dir);

}  // namespace tervox::two_way_run::internal
