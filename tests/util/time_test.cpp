// Clock and UTC conversion, checked against the C library's timegm.
#include "util/time.hpp"

#include <cmath>
#include <ctime>
#include <sys/time.h>

#include <gtest/gtest.h>

namespace
{

struct tm make_tm(int year, int mon, int mday, int hour = 0, int min = 0, int sec = 0)
{
    struct tm t {
    };
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_wday = 5; // ignored
    t.tm_yday = 200;
    t.tm_isdst = 1;
    return t;
}

TEST(Time, KnownDates)
{
    struct Case {
        struct tm t;
        double want;
    } cases[] = {
        {make_tm(1970, 0, 1), 0.0},
        {make_tm(2000, 2, 1), 951868800.0},
        {make_tm(2000, 1, 29, 12), 951825600.0},
        {make_tm(1999, 12, 1), 946684800.0},            // month 12 rolls into 2000
        {make_tm(2000, -1, 1), 944006400.0},            // month -1 is December 1999
        {make_tm(1969, 11, 31, 23, 59, 59), -1.0},      // before the epoch
        {make_tm(2038, 0, 19, 3, 14, 7), 2147483647.0}, // the last 32-bit second
        {make_tm(2038, 0, 19, 3, 14, 8), 2147483648.0}, // and past it
        {make_tm(2106, 1, 7, 6, 28, 16), 4294967296.0},
        {make_tm(2100, 2, 1), 4107542400.0}, // 2100 is not a leap year
        {make_tm(1970, 0, 1, 0, 0, -1), -1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.t.tm_year << "-" << c.t.tm_mon << "-" << c.t.tm_mday);
        EXPECT_EQ(kt_timegm(&c.t), c.want);
    }
}

TEST(Time, AgreesWithTimegmPast2038)
{
    // Every month of 1970..2400 on a few days and times, plus fields out of their ranges.
    const int days[] = {1, 15, 28, 29, 31, 0, 32, -5};
    const int clocks[][3] = {{0, 0, 0}, {23, 59, 59}, {12, 30, 45}, {25, -1, 61}};
    for (int year = 1970; year <= 2400; year += (year < 2050 ? 1 : 7)) {
        for (int mon = -1; mon <= 12; mon++) {
            for (int mday : days) {
                for (const auto &hms : clocks) {
                    struct tm t = make_tm(year, mon, mday, hms[0], hms[1], hms[2]);
                    struct tm copy = t;
                    const time_t want = timegm(&copy);
                    const double got = kt_timegm(&t);
                    if (want < 0)
                        ASSERT_EQ(got, -1.0);
                    else
                        ASSERT_EQ(got, static_cast<double>(want))
                            << year << "-" << mon << "-" << mday << " " << hms[0] << ":" << hms[1]
                            << ":" << hms[2];
                }
            }
        }
    }
}

TEST(Time, ClockHasMicroseconds)
{
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    double t = 0;
    // Some reading within a few tries has a fractional part.
    bool fractional = false;
    for (int i = 0; i < 100 && !fractional; i++) {
        t = kt_time();
        fractional = t != std::floor(t);
    }
    gettimeofday(&after, nullptr);
    EXPECT_TRUE(fractional);
    EXPECT_GE(t, static_cast<double>(before.tv_sec));
    EXPECT_LE(t, static_cast<double>(after.tv_sec) + 1.0);
}

} // namespace
