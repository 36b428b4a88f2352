#pragma once
// Identifiers: 16 random bytes as 32 lower-case hexadecimal characters, the
// form of row identifiers and of every random identifier sent to the service.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervox {

std::string new_random_id();

// Row ids that ascend, for rows written in bulk: the first 12 hexadecimal
// characters are the milliseconds since 1970 (UTC), the other 20 are random,
// and each id is above every id the source made before, however the clock
// moves. Rows written over time then append to the id indexes instead of
// landing on random pages. Two sources (processes, restored stores) meet only
// in the same millisecond and then differ in 80 random bits.
class AscendingIds {
 public:
  // `count` new ids in ascending order, above every id made before; those
  // made in a later millisecond than the last start at that millisecond.
  std::vector<std::string> take(std::size_t count, std::uint64_t unix_ms);

 private:
  std::uint64_t high_ = 0;  // the first 64 bits of the last id
  std::uint64_t low_ = 0;   // its last 64
};

// `count` ids from the process's one AscendingIds at the current time; safe
// to call from any thread.
std::vector<std::string> new_ascending_ids(std::size_t count);
std::string hex_lower(std::span<const std::byte> bytes);
std::string hex_lower(std::span<const unsigned char> bytes);
std::string hex_lower(std::string_view bytes);
// True when `text` is exactly 32 lower-case hexadecimal characters.
bool is_random_id(std::string_view text);

}  // namespace tervox
