#include "tervox/executor/chunk_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "tervox/foundation/unicode.h"
#include "tervox/http/http.h"
#include "tervox/platform/regular_file.h"
#include "tervox/retry/retry.h"
#include "tervox/store/uploads.h"
#include "tervox/transport/storage_transfers.h"

namespace tervox::executor {
namespace {

// One chunk's outcome: the bytes the service received, or why none were.
struct ChunkResult {
  std::uint64_t bytes = 0;
  std::optional<transport::StorageError> failure;
};

// The results of the workers, bounded to one waiting result per worker, and
// the count of workers that have not ended yet.
class ResultQueue {
 public:
  ResultQueue(std::size_t capacity, std::size_t workers) : capacity_(capacity), running_(workers) {}

  // Waits while the queue is full; false once the receiver has gone.
  bool push(ChunkResult result) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
    if (closed_) return false;
    items_.push_back(std::move(result));
    ready_.notify_one();
    return true;
  }

  void worker_ended() {
    std::lock_guard lock(mu_);
    --running_;
    ready_.notify_one();
  }

  // The next result; none once every worker has ended and nothing is left.
  std::optional<ChunkResult> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !items_.empty() || running_ == 0; });
    if (items_.empty()) return std::nullopt;
    ChunkResult result = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return result;
  }

  // The receiver stops taking results; waiting workers give up.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<ChunkResult> items_;
  const std::size_t capacity_;
  std::size_t running_;
  bool closed_ = false;
};

// The worker's retry observer, shared by its chunk threads. The observer
// counts a back-off wait once, from its first Waiting to the next Idle; passed
// on unchanged, the Idle questions ("may I go on?") of the threads that keep
// streaming would end the shown wait of a thread that still waits, and its
// next step would count it again (and the status would flicker). Here each
// thread's failure episode (its first Waiting to its next Idle) reaches the
// observer as one wait: while some thread waits, the others are asked with
// that wait instead of Idle, and the observer sees Idle only when no thread
// waits any more. Calls are passed on one at a time.
class SharedObserver {
 public:
  explicit SharedObserver(retry::RetryObserver inner) : inner_(std::move(inner)) {}

  // The observer to install on one chunk thread; none when the worker has none.
  retry::RetryObserver for_thread() {
    if (!inner_) return nullptr;
    auto waiting = std::make_shared<bool>(false);
    return retry::make_retry_observer(
        [this, waiting](const retry::RetryStatus& status) { return on_event(*waiting, status); });
  }

 private:
  bool on_event(bool& waiting, const retry::RetryStatus& status) {
    std::lock_guard lock(mu_);
    if (const auto* wait = std::get_if<retry::RetryWaiting>(&status)) {
      if (!waiting) {
        waiting = true;
        // Another thread's wait is shown: end it, so that this episode is
        // counted as well (a stop answered here is answered again below).
        if (waiting_threads_++ > 0) (void)(*inner_)(retry::RetryIdle{});
      }
      shown_wait_ = *wait;
      shown_error_ = retry::last_transfer_error();
      return (*inner_)(status);
    }
    if (waiting) {
      waiting = false;
      --waiting_threads_;
    }
    if (waiting_threads_ == 0) return (*inner_)(status);
    // Asked with the shown wait and its error text, so that its count and
    // message stay; this thread's own last error is put back afterwards.
    const std::optional<std::string> own_error = retry::last_transfer_error();
    if (shown_error_) {
      retry::set_last_transfer_error(*shown_error_);
    } else {
      retry::clear_last_transfer_error();
    }
    const bool go_on = (*inner_)(retry::RetryStatus(shown_wait_));
    if (own_error) {
      retry::set_last_transfer_error(*own_error);
    } else {
      retry::clear_last_transfer_error();
    }
    return go_on;
  }

  const retry::RetryObserver inner_;
  std::mutex mu_;
  std::size_t waiting_threads_ = 0;         // guarded by mu_
  retry::RetryWaiting shown_wait_;          // guarded by mu_
  std::optional<std::string> shown_error_;  // guarded by mu_
};

struct PoolState {
  const transport::StorageClient& client;
  const ChunkPlan& plan;
  SharedObserver observer;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  ResultQueue results;
};

// What ended a chunk thread on this side: the user's stop is the transport's
// stop error; a staged file that can no longer be opened or read is a
// local-file error naming it, never taken for a network failure.
transport::StorageError local_failure(const ChunkPlan& plan, IoError error) {
  if (error.kind() == IoErrorKind::Interrupted) {
    return transport::StorageError(transport::StorageError::Body{std::move(error)});
  }
  return transport::StorageError(transport::StorageError::LocalFile{plan.staged_path.string(), std::move(error)});
}

// Reads exactly `length` bytes at `offset`; a file that ends before is an error.
// The buffer is filled by the read alone, never cleared first.
std::expected<std::string, IoError> read_chunk(const platform::File& file, const std::filesystem::path& path,
                                               std::uint64_t offset, std::uint64_t length) {
  std::optional<IoError> failure;
  std::string buffer;
  const auto size = static_cast<std::size_t>(length);
  // The size given to the filler is not used: this standard library hands it
  // the capacity, which may be larger.
  buffer.resize_and_overwrite(size, [&](char* data, std::size_t) {
    auto done = file.read_at(std::span<char>(data, size), offset);
    if (!done) {
      failure = std::move(done).error();
      return std::size_t{0};
    }
    if (*done < size) {
      failure =
          IoError(IoErrorKind::UnexpectedEof, bidi_isolated_path(path.string()) + " became shorter while it was sent");
      return std::size_t{0};
    }
    return size;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return buffer;
}

// Sends chunks until none is left, the stop flag is set, or its own failure.
// Answers the local failure that ended it, if any.
std::optional<IoError> send_chunks(PoolState& state) {
  const ChunkPlan& plan = state.plan;
  // Never through a link, never blocking on what is no longer a file.
  auto file = platform::open_regular_file(plan.staged_path);
  if (!file) return std::move(file).error();

  while (true) {
    if (state.stop.load()) return std::nullopt;
    if (retry::is_cancelled()) {
      return IoError(IoErrorKind::Interrupted, std::string(http::kStoppedByUserText));
    }
    const std::size_t position = state.next.fetch_add(1);
    if (position >= plan.missing.size()) return std::nullopt;
    const std::uint64_t index = plan.missing[position];
    const std::uint64_t offset = index * plan.chunk_size;
    if (offset >= plan.file_size) {
      return IoError(IoErrorKind::UnexpectedEof,
                     bidi_isolated_path(plan.staged_path.string()) + " is shorter than its session plan");
    }
    const std::uint64_t length = std::min(plan.chunk_size, plan.file_size - offset);
    auto bytes = read_chunk(*file, plan.staged_path, offset, length);
    if (!bytes) return std::move(bytes).error();
    auto sent = transport::resumable_chunk(state.client, plan.upload_id, index,
                                           transport::UploadBody::bytes(std::move(*bytes)));
    ChunkResult result;
    if (sent) {
      result.bytes = length;
    } else {
      state.stop.store(true);
      result.failure = std::move(sent).error();
    }
    const bool failed = result.failure.has_value();
    if (!state.results.push(std::move(result)) || failed) return std::nullopt;
  }
}

void chunk_worker(PoolState& state) {
  retry::RetryObserverGuard observer(state.observer.for_thread());
  std::optional<IoError> failure;
  try {
    failure = send_chunks(state);
  } catch (...) {
    failure = IoError(IoErrorKind::Other, "Chunk worker panicked");
  }
  if (failure) {
    state.stop.store(true);
    state.results.push(ChunkResult{0, local_failure(state.plan, std::move(*failure))});
  }
  state.results.worker_ended();
}

}  // namespace

std::size_t chunk_worker_count(std::uint64_t chunk_size) {
  if (chunk_size == 0 || chunk_size > kChunkBytesInFlight) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxChunkWorkers, kChunkBytesInFlight / chunk_size));
}

std::expected<void, ExecutorError> chunk_worker_pool(const transport::StorageClient& client,
                                                     store::StoreConnection& conn, std::string_view operation_id,
                                                     const ChunkPlan& plan, std::uint64_t& running_total) {
  const std::size_t workers = std::min({std::max<std::size_t>(plan.workers, 1), kMaxChunkWorkers, plan.missing.size()});
  if (workers == 0) return {};
  PoolState state{client, plan, SharedObserver(retry::current_retry_observer()), {}, {}, ResultQueue(workers, workers)};

  std::optional<ExecutorError> first_error;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(chunk_worker, std::ref(state));
    } catch (const std::exception& e) {
      // Workers that never started still count as ended.
      state.stop.store(true);
      for (std::size_t k = i; k < workers; ++k) state.results.worker_ended();
      first_error = ExecutorError::transfer(transport::StorageError(transport::StorageError::Body{
          IoError(IoErrorKind::Other, std::string("cannot start a chunk worker: ") + e.what())}));
      break;
    }
  }

  while (auto result = state.results.pop()) {
    if (result->failure) {
      if (!first_error) first_error = ExecutorError::transfer(std::move(*result->failure));
      continue;
    }
    running_total += result->bytes;
    if (auto recorded = store::set_operation_progress(conn, operation_id, running_total); !recorded) {
      state.stop.store(true);
      if (!first_error) first_error = ExecutorError::store(std::move(recorded).error());
    }
  }
  state.results.close();
  for (auto& t : threads) t.join();
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace tervox::executor
