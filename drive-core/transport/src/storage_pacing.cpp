#include "tervox/transport/storage_pacing.h"

#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <chrono>
#include <string>
#include <unordered_map>

#include "tervox/platform/random.h"
#include "tervox/retry/retry.h"

namespace tervox::transport {
namespace {

using namespace std::chrono_literals;

constexpr auto kCooldownStep = 100ms;
constexpr std::uint64_t kDefaultRetryAfterSeconds = 2;
constexpr std::uint64_t kMaxRetryAfterSeconds = 120;

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    // The key is already a uniform digest: its first word serves as the hash.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | d[i];
    return h;
  }
};

template <class Key, class Object, class Hash = std::hash<Key>>
using WeakMap = PoisonMutex<std::unordered_map<Key, std::weak_ptr<Object>, Hash>>;

// Lookup with the map's rules: dead entries are dropped first, a live entry is
// shared, otherwise a fresh object is made and registered.
template <class Key, class Object, class Hash>
std::shared_ptr<Object> shared_entry(WeakMap<Key, Object, Hash>& map, const Key& key) {
  auto guard = map.lock_ignoring_poison();
  std::erase_if(*guard, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = guard->find(key); it != guard->end()) {
    if (auto alive = it->second.lock()) return alive;
  }
  auto made = std::make_shared<Object>();
  (*guard)[key] = made;
  return made;
}

// Both maps live until the process ends (never destroyed, so a client that
// outlives static destruction still finds them).
auto& cooldown_map() {
  static auto* map = new WeakMap<Digest, CooldownGate, DigestHash>();
  return *map;
}
auto& in_flight_map() {
  static auto* map = new WeakMap<std::string, InFlightCounter>();
  return *map;
}

// The observer's answer to "may I go on?"; true without an observer.
bool may_go_on() { return !retry::is_cancelled(); }

platform::Clock::Duration remaining_until(const std::optional<platform::Clock::TimePoint>& until,
                                          platform::Clock::TimePoint now) {
  if (!until || *until <= now) return platform::Clock::Duration::zero();
  return *until - now;
}

}  // namespace

std::optional<platform::Clock::TimePoint> CooldownGate::until() const { return *until_.lock_ignoring_poison(); }

void CooldownGate::extend_to(platform::Clock::TimePoint instant) {
  auto guard = until_.lock_ignoring_poison();
  if (!*guard || **guard < instant) *guard = instant;
}

bool InFlightCounter::try_take() {
  std::size_t seen = count_.load(std::memory_order_acquire);
  return seen < kLimit && count_.compare_exchange_strong(seen, seen + 1, std::memory_order_acq_rel);
}

void InFlightSlot::release() {
  if (counter_ == nullptr) return;
  InFlightCounter& counter = *std::exchange(counter_, nullptr);
  counter.count_.fetch_sub(1, std::memory_order_acq_rel);
  { const std::lock_guard held(counter.wake_); }
  counter.freed_.notify_one();
}

std::shared_ptr<CooldownGate> session_cooldown(std::string_view base_url, std::string_view session) {
  std::string keyed;
  keyed.reserve(base_url.size() + 1 + session.size());
  keyed.append(base_url);
  keyed.push_back('\0');
  keyed.append(session);
  Digest key{};
  SHA256(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), key.data());
  return shared_entry(cooldown_map(), key);
}

std::shared_ptr<InFlightCounter> endpoint_limiter(std::string_view base_url) {
  return shared_entry(in_flight_map(), std::string(base_url));
}

StorageError storage_stopped_error() {
  return StorageError(StorageError::Body{IoError(IoErrorKind::Interrupted, std::string(http::kStoppedByUserText))});
}

std::expected<void, StorageError> wait_for_cooldown(const CooldownGate& gate) {
  if (!may_go_on()) return std::unexpected(storage_stopped_error());
  platform::Clock& clock = retry::retry_clock();
  auto remaining = remaining_until(gate.until(), clock.now());
  if (remaining == platform::Clock::Duration::zero()) return {};
  while (remaining > platform::Clock::Duration::zero()) {
    clock.sleep_for(std::min<platform::Clock::Duration>(remaining, kCooldownStep));
    if (!may_go_on()) return std::unexpected(storage_stopped_error());
    // Another thread may have moved the gate later meanwhile.
    remaining = remaining_until(gate.until(), clock.now());
  }
  std::array<unsigned char, 2> draw{};
  platform::fill_random(draw);
  const unsigned value = (static_cast<unsigned>(draw[0]) << 8) | draw[1];
  clock.sleep_for(std::chrono::milliseconds(value % 180 + 20));
  return {};
}

std::expected<InFlightSlot, StorageError> acquire_in_flight_slot(InFlightCounter& counter,
                                                                 std::chrono::milliseconds poll_step) {
  while (true) {
    if (!may_go_on()) return std::unexpected(storage_stopped_error());
    std::unique_lock held(counter.wake_);
    if (counter.try_take()) return InFlightSlot(&counter);
    // Slots free up as other threads' replies arrive, in real time whatever
    // clock this thread's waits use. A small request's reply comes long
    // before a poll step ends, so the thread waits for the release itself
    // rather than for the step; which waiter a release wakes is not fixed.
    counter.freed_.wait_for(held, poll_step);
  }
}

std::uint64_t retry_after_seconds(std::optional<std::string_view> header) {
  if (!header || header->empty()) return kDefaultRetryAfterSeconds;
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return kDefaultRetryAfterSeconds;
  }
  std::string_view digits = *header;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return kDefaultRetryAfterSeconds;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return kDefaultRetryAfterSeconds;
  if (value == 0) return 1;
  return std::min(value, kMaxRetryAfterSeconds);
}

void apply_retry_after(CooldownGate& gate, std::uint16_t status, std::optional<std::string_view> retry_after) {
  if (status != 429 && status != 503) return;
  const auto seconds = std::chrono::seconds(retry_after_seconds(retry_after));
  gate.extend_to(retry::retry_clock().now() + seconds);
}

void apply_retry_after(CooldownGate& gate, const http::HttpResponse& reply) {
  apply_retry_after(gate, reply.status(), reply.header("Retry-After"));
}

}  // namespace tervox::transport
