#pragma once
// The system random source (getrandom). It cannot fail: a failure of the
// kernel's source is a broken invariant and aborts the process.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tervox::platform {

void fill_random(std::span<std::byte> out);
void fill_random(std::span<unsigned char> out);
std::uint64_t random_u64();
// A uniformly drawn value in [low, high]; requires low <= high.
std::uint64_t random_in_range(std::uint64_t low, std::uint64_t high);

}  // namespace tervox::platform
