// Wall clock and UTC broken-down time conversion.
#include "util/time.hpp"

#include <cstdint>
#include <sys/time.h>

namespace
{

constexpr int64_t days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

} // namespace

double kt_time(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0.0;
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

int64_t kt_utc_seconds(const struct tm *tm)
{
    // 64-bit arithmetic so that times after 2038-01-19 convert correctly. Division truncates
    // toward zero; out-of-range months roll into neighbouring years, and out-of-range days,
    // hours, minutes and seconds simply add up.
    int64_t month = tm->tm_mon % 12;
    int64_t year = static_cast<int64_t>(tm->tm_year) + tm->tm_mon / 12;
    if (month < 0) {
        month += 12;
        year -= 1;
    }
    const int64_t leap_year = month > 1 ? year + 1 : year;
    const int64_t days = days_before_month[month] + tm->tm_mday - 1 + 365 * (year - 70) +
                         (leap_year - 69) / 4 - (leap_year - 1) / 100 + (leap_year + 299) / 400;
    return ((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec;
}

double kt_timegm(const struct tm *tm)
{
    const int64_t seconds = kt_utc_seconds(tm);
    return seconds < 0 ? -1.0 : static_cast<double>(seconds);
}
