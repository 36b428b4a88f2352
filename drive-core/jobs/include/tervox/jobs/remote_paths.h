#pragma once
// The cut of service paths below a job's remote root and the manifest
// selections, under the job commands' names; they live in
// tervox/remote_paths.

#include "tervox/remote_paths/remote_paths.h"

namespace tervox::jobs {

using remote_paths::outside_partitions_filter;
using remote_paths::relative_remote_path;
using remote_paths::relative_under_root;
using remote_paths::RemoteFileRef;
using remote_paths::under_root_filter;

}  // namespace tervox::jobs
