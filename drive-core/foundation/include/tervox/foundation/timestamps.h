#pragma once
// UTC timestamp texts as SQLite's strftime('%Y-%m-%dT%H:%M:%fZ','now') writes
// them: "2026-12-15T20:05:17.123Z", always 24 characters, comparing in time order.

#include <chrono>
#include <string>
#include <string_view>

namespace tervox {

// Earlier than any generated timestamp (20 characters, no fraction).
inline constexpr std::string_view kEpochTimestamp = "1970-01-01T00:00:00Z";

std::string utc_timestamp(std::chrono::system_clock::time_point t);
std::string utc_timestamp_now();

}  // namespace tervox
