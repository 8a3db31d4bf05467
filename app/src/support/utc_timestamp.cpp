/*
 * Formats a system time as UTC text in whole seconds; 86461 seconds after the epoch gives
 * "1970-01-02T00:01:01Z".
 */
#include "velmor/app/support/utc_timestamp.hpp"

#include <cstdio>

namespace velmor::app {

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const sys_seconds epoch{};
  sys_seconds seconds = floor<std::chrono::seconds>(time);
  // Times before 1970 are all printed as the epoch itself.
  if (seconds < epoch) seconds = epoch;
  // Splits the time into a date and the rest of that day: 86461 seconds are day 1 and 61 seconds.
  const sys_days day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::string utc_timestamp_now() {
  return utc_timestamp(std::chrono::system_clock::now());
}

}  // namespace velmor::app
