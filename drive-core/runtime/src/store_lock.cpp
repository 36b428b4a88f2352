/*
 * Turns the outcome of locking the shared store into a StoreLock or a refusal, through one helper
 * for both the waiting and the trying call.
 */
#include "tervox/runtime/store_lock.h"

namespace tervox::runtime {
namespace {

std::expected<StoreLock, Refusal> to_store_lock(
    std::expected<PoisonGuard<std::optional<store::StoreConnection>>, Poisoned<std::optional<store::StoreConnection>>>
        locked,
    std::string_view poisoned_text) {
  // The lock result is tested first, since only a successful one holds a guard whose connection
  // slot can be examined.
  if (!locked || !**locked) return std::unexpected(Refusal(std::string(poisoned_text)));
  return StoreLock(std::move(*locked));
}

}  // namespace

std::expected<StoreLock, Refusal> lock_store(SharedStore& store, std::string_view poisoned_text) {
  return to_store_lock(store.lock(), poisoned_text);
}

std::optional<std::expected<StoreLock, Refusal>> try_lock_store(SharedStore& store, std::string_view poisoned_text) {
  auto locked = store.try_lock();
  if (!locked) return std::nullopt;
  return to_store_lock(std::move(*locked), poisoned_text);
}

}  // namespace tervox::runtime
