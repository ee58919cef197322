// Wall clock and UTC broken-down time conversion.
#pragma once

#include <cstdint>
#include <ctime>

// Seconds since the epoch with microseconds as fraction; 0.0 when the clock cannot be read.
// The event manager gives the same clock as vn_time().
double kt_time(void);
// Seconds since the epoch of a broken-down UTC time (out-of-range fields roll over);
// -1.0 for times before 1970.
double kt_timegm(const struct tm *tm);
// The same count as an exact integer (64-bit, so any int fields fit); negative before 1970.
int64_t kt_utc_seconds(const struct tm *tm);
