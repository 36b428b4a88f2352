#pragma once
// The files a two-way run leaves out: the rules live with the other roads'
// (tervox/two_way/blocked_paths.h), so every road of the account leaves out
// the same names.

#include "tervox/two_way/blocked_paths.h"

namespace tervox::two_way_run::internal {

using two_way::Blocked;
using two_way::find_blocked;

}  // namespace tervox::two_way_run::internal
