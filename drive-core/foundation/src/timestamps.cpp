/*
 * Formats times as fixed-width UTC text with milliseconds, so for four-digit years text order is
 * time order.
 */
#include "tervox/foundation/timestamps.h"

#include <cstdio>

namespace tervox {

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day is never negative: 1 ms before 1970 gives
  // 1969-12-31T23:59:59.999Z.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> time{ms - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return buf;
}

std::string utc_timestamp_now() { return utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace tervox
