#include "tervox/foundation/ids.h"

#include <array>
#include <chrono>
#include <mutex>

#include "tervox/platform/clock.h"
#include "tervox/platform/random.h"

namespace tervox {

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string hex_lower(std::span<const std::byte> bytes) {
  return hex_lower(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string new_random_id() {
  std::array<unsigned char, 16> bytes{};
  platform::fill_random(bytes);
  return hex_lower(bytes);
}

namespace {

constexpr std::uint64_t kTimeBits = 48;
constexpr std::uint64_t kRandomHighBits = 64 - kTimeBits;  // of the first 64 bits
// The most a next id in the same millisecond steps up: 32 fresh random bits.
constexpr std::uint64_t kMaxStep = std::uint64_t{1} << 32;

std::string hex_of(std::uint64_t high, std::uint64_t low) {
  std::array<unsigned char, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[7 - i] = static_cast<unsigned char>(high >> (8 * i));
    bytes[15 - i] = static_cast<unsigned char>(low >> (8 * i));
  }
  return hex_lower(bytes);
}

}  // namespace

std::vector<std::string> AscendingIds::take(std::size_t count, std::uint64_t unix_ms) {
  std::vector<std::string> ids;
  ids.reserve(count);
  const std::uint64_t prefix = (unix_ms & ((std::uint64_t{1} << kTimeBits) - 1)) << kRandomHighBits;
  for (std::size_t i = 0; i < count; ++i) {
    if (prefix >> kRandomHighBits > high_ >> kRandomHighBits) {
      // A later millisecond than the last id's: fresh random bits.
      high_ = prefix | (platform::random_u64() >> kTimeBits);
      low_ = platform::random_u64();
    } else {
      // The same millisecond as the last id (or the clock went back): step
      // up from it by a random amount, carrying into the first 64 bits.
      const std::uint64_t step = platform::random_in_range(1, kMaxStep);
      const std::uint64_t before = low_;
      low_ += step;
      if (low_ < before) ++high_;
    }
    ids.push_back(hex_of(high_, low_));
  }
  return ids;
}

std::vector<std::string> new_ascending_ids(std::size_t count) {
  static std::mutex mu;
  static AscendingIds source;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      platform::system_clock().wall_now().time_since_epoch())
                      .count();
  const std::lock_guard lock(mu);
  return source.take(count, ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

bool is_random_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tervox
