#pragma once
// Independent work on many items spread over a few threads.

#include <cstddef>
#include <functional>

namespace tervox {

// Calls `work(i)` once for each i below `count`, on the calling thread and
// on up to `threads - 1` helper threads, each taking every `threads`-th
// index; returns when all calls have returned. `work` must be safe to call
// from several threads at once and must not throw. Where a helper thread
// cannot be started, its indices are left uncalled: the caller must treat
// an index without a result as "not done".
void side_by_side(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work);

// The number of threads worth using for work bound by system calls: the
// machine's count, at least 1 and at most `limit`.
std::size_t threads_for(std::size_t limit);

}  // namespace tervox
