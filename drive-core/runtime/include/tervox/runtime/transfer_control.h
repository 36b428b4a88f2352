#pragma once
// The pause/stop gate of the running sync job.
//
//            pause              stop
//   running ------> paused   any -----> stopped
//      ^   <------            |            |
//      |   resume / reset     |            | reset
//      +----------------------+------------+
//
// Every transfer loop asks `wait_while_paused` at its own points: the question
// blocks while the gate is paused and answers false once the gate is stopped.
// A `pause` after `stop` changes no answer; a `resume` after `stop` leaves the
// gate stopped; only `reset` (before every job) clears a stop.
//
// Thread safety: all operations may be called from any thread. The gate's lock
// is a leaf: nothing else is locked while it is held. The gate never fails; a
// holder that failed halfway cannot block the queue.

#include <condition_variable>
#include <mutex>

namespace tervox::runtime {

class TransferControl {
 public:
  // Blocks while paused and not stopped; answers true to go on, false to stop.
  bool wait_while_paused();
  void pause();
  void resume();
  void stop();
  void reset();
  bool is_paused() const;
  bool is_stopped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool paused_ = false;   // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace tervox::runtime
