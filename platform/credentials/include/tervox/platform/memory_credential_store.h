#pragma once
// An in-memory credential store for tests. A test creates it explicitly and
// hands it to the code under test; production code never selects it. Values
// are wiped when replaced, removed or destroyed.
//
// Test hooks: a one-shot failure per operation kind (of any entry or of one
// named entry), counters of the calls that reached the store, and hooks run
// inside every read, before the entry is looked up and after its value was
// taken (to observe or change what the caller holds while the store is busy).

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tervox/platform/credential_store.h"

namespace tervox::platform {

enum class CredentialOp { Read, Write, Remove };

class MemoryCredentialStore final : public CredentialStore {
 public:
  explicit MemoryCredentialStore(std::string service) : CredentialStore(std::move(service)) {}
  ~MemoryCredentialStore() override;

  // The next `op` fails with `error` and changes nothing.
  void fail_next(CredentialOp op, CredentialError error);
  // The next `op` on `entry` fails with `error` and changes nothing; other
  // entries are served meanwhile.
  void fail_next_on(CredentialOp op, std::string entry, CredentialError error);
  // How many `op` calls reached the store (refused arguments do not count).
  std::size_t count(CredentialOp op) const;
  // Runs inside every read, before the entry is looked up, without any lock
  // of this store held. Empty function: no hook.
  void set_read_hook(std::function<void()> hook);
  // Runs inside every read after the value (or its absence) was taken and
  // before it is answered, without any lock of this store held.
  void set_after_read_hook(std::function<void()> hook);

 protected:
  std::expected<std::optional<std::vector<unsigned char>>, CredentialError> do_read(const std::string& entry) override;
  std::expected<void, CredentialError> do_write(const std::string& entry,
                                                std::span<const unsigned char> value) override;
  std::expected<void, CredentialError> do_remove(const std::string& entry) override;

 private:
  // Counts the call and answers the pending failure of `op` on `entry`, if any.
  std::optional<CredentialError> begin(CredentialOp op, const std::string& entry);

  struct EntryFailure {
    CredentialOp op;
    std::string entry;
    CredentialError error;
  };

  mutable std::mutex mu_;
  std::map<std::string, std::vector<unsigned char>, std::less<>> entries_;  // guarded by mu_
  std::optional<CredentialError> failures_[3];                              // guarded by mu_
  std::size_t counts_[3] = {};                                              // guarded by mu_
  std::vector<EntryFailure> entry_failures_;                                // guarded by mu_
  std::function<void()> read_hook_;                                         // guarded by mu_
  std::function<void()> after_read_hook_;                                   // guarded by mu_
};

}  // namespace tervox::platform
