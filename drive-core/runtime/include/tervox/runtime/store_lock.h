#pragma once
// The one way to take the application's shared store connection: waiting
// (`lock_store`), without waiting (`try_lock_store`), or around one step
// (`with_store`). A mutex whose holder failed, or a slot without a
// connection, answers a refusal with the poisoned text ("Локальная база
// занята" unless the caller's command has its own) and gives nothing.
//
//   auto store = TERVOX_TRY(runtime::lock_store(*app.store));
//   auto jobs = TERVOX_TRY(store::list_jobs(*store));  // in a function whose error takes a StoreError
//
// Lock order: the queue-state lock comes before the store mutex; whoever
// holds the queue-state lock only tries the store (a job run holds the store
// while it reports progress).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tervox/foundation/error_text.h"
#include "tervox/foundation/poison_mutex.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/store/connection.h"
#include "tervox/store/store_error.h"

namespace tervox::runtime {

// The store connection, held for as long as this value lives.
class StoreLock {
 public:
  explicit StoreLock(PoisonGuard<std::optional<store::StoreConnection>> guard) : guard_(std::move(guard)) {}
  store::StoreConnection& operator*() { return **guard_; }
  store::StoreConnection* operator->() { return &**guard_; }

 private:
  PoisonGuard<std::optional<store::StoreConnection>> guard_;
};

// Waits for the store.
[[nodiscard]] std::expected<StoreLock, Refusal> lock_store(SharedStore& store,
                                                           std::string_view poisoned_text = kStoreBusyText);
// As lock_store without waiting: none while another thread holds the store.
[[nodiscard]] std::optional<std::expected<StoreLock, Refusal>> try_lock_store(
    SharedStore& store, std::string_view poisoned_text = kStoreBusyText);

// The error of a store step under the lock: the lock's refusal, or the
// store's error.
using StoreStepError = ModuleError<store::StoreError>;

namespace internal {
// What a step's error becomes once the lock's own failure may stand in its
// place: a module's error keeps its type (the lock's text is its refusal), a
// StoreError becomes a StoreStepError.
template <class E>
struct StoreStepErrorOf;
template <>
struct StoreStepErrorOf<store::StoreError> {
  using type = StoreStepError;
};
template <HasText... Lower>
struct StoreStepErrorOf<ModuleError<Lower...>> {
  using type = ModuleError<Lower...>;
};
}  // namespace internal

// Runs `f(conn)` under the store's mutex, waiting for it. `f` answers an
// expected whose error is a module's error or a StoreError; either keeps its
// type.
template <class F>
auto with_store(SharedStore& shared, F&& f) -> std::expected<
    typename std::invoke_result_t<F, store::StoreConnection&>::value_type,
    typename internal::StoreStepErrorOf<typename std::invoke_result_t<F, store::StoreConnection&>::error_type>::type> {
  using R = std::invoke_result_t<F, store::StoreConnection&>;
  using Error = typename internal::StoreStepErrorOf<typename R::error_type>::type;
  auto locked = lock_store(shared);
  if (!locked) return std::unexpected(Error(std::move(locked).error()));
  R r = std::forward<F>(f)(**locked);
  if (!r) return std::unexpected(Error(std::move(r).error()));
  if constexpr (std::is_void_v<typename R::value_type>) {
    return {};
  } else {
    return std::move(*r);
  }
}

template <class F>
auto with_store(const AppHandle& app, F&& f) {
  return with_store(*app.store, std::forward<F>(f));
}

}  // namespace tervox::runtime
