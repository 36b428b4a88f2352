/*
 * Keeps credentials in a map and lets a test inject failures and run code in the middle of a read.
 * Each operation locks the mutex and calls begin(), which counts the call and may answer a pending
 * failure before the map is touched. Reads lock twice, so that the hooks run between and after the
 * locked sections.
 */
#include "tervox/platform/memory_credential_store.h"

#include <string.h>

#include <utility>

namespace tervox::platform {

namespace {

void wipe(std::vector<unsigned char>& bytes) {
  // explicit_bzero is used because a plain memset before the memory is freed may be optimised
  // away.
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

// Read, Write and Remove give 0, 1 and 2, the slots of failures_ and counts_; a new enumerator
// needs larger arrays.
std::size_t index(CredentialOp op) { return static_cast<std::size_t>(op); }

}  // namespace

MemoryCredentialStore::~MemoryCredentialStore() {
  for (auto& [name, value] : entries_) wipe(value);
}

void MemoryCredentialStore::fail_next(CredentialOp op, CredentialError error) {
  std::lock_guard lock(mu_);
  // A second call for the same kind replaces a failure still pending, whereas fail_next_on queues
  // its failures.
  failures_[index(op)] = std::move(error);
}

std::size_t MemoryCredentialStore::count(CredentialOp op) const {
  std::lock_guard lock(mu_);
  return counts_[index(op)];
}

void MemoryCredentialStore::fail_next_on(CredentialOp op, std::string entry, CredentialError error) {
  std::lock_guard lock(mu_);
  entry_failures_.push_back(EntryFailure{op, std::move(entry), std::move(error)});
}

void MemoryCredentialStore::set_read_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  read_hook_ = std::move(hook);
}

void MemoryCredentialStore::set_after_read_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  after_read_hook_ = std::move(hook);
}

// The caller must hold mu_. A failure set for this entry wins, the oldest first, and a general one
// for the same kind then stays pending for a later call.
std::optional<CredentialError> MemoryCredentialStore::begin(CredentialOp op, const std::string& entry) {
  ++counts_[index(op)];
  for (auto it = entry_failures_.begin(); it != entry_failures_.end(); ++it) {
    if (it->op == op && it->entry == entry) {
      CredentialError error = std::move(it->error);
      entry_failures_.erase(it);
      return error;
    }
  }
  return std::exchange(failures_[index(op)], std::nullopt);
}

std::expected<std::optional<std::vector<unsigned char>>, CredentialError> MemoryCredentialStore::do_read(
    const std::string& entry) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // Copied so that it can run unlocked: a hook that calls this store would otherwise deadlock on
    // mu_.
    hook = read_hook_;
  }
  if (hook) hook();
  std::expected<std::optional<std::vector<unsigned char>>, CredentialError> answer;
  {
    std::lock_guard lock(mu_);
    // A failing read returns here, so the after-read hook does not run for it.
    if (auto failure = begin(CredentialOp::Read, entry)) return std::unexpected(std::move(*failure));
    auto it = entries_.find(entry);
    // The answer is a copy, so an after-read hook that overwrites the entry does not change it.
    // Without a match it stays a success holding no value.
    if (it != entries_.end()) answer = it->second;
    hook = after_read_hook_;
  }
  if (hook) hook();
  return answer;
}

std::expected<void, CredentialError> MemoryCredentialStore::do_write(const std::string& entry,
                                                                     std::span<const unsigned char> value) {
  std::lock_guard lock(mu_);
  if (auto failure = begin(CredentialOp::Write, entry)) return std::unexpected(std::move(*failure));
  auto& slot = entries_[entry];
  // Wiped before the assignment, since a shorter value would leave the old tail in the buffer and
  // a longer one could free the old buffer unwiped.
  wipe(slot);
  slot.assign(value.begin(), value.end());
  return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::do_remove(const std::string& entry) {
  std::lock_guard lock(mu_);
  if (auto failure = begin(CredentialOp::Remove, entry)) return std::unexpected(std::move(*failure));
  auto it = entries_.find(entry);
  if (it != entries_.end()) {
    wipe(it->second);
    entries_.erase(it);
  }
  return {};
}

}  // namespace tervox::platform
