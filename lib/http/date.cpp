// HTTP dates: formatting in the IMF-fixdate layout, parsing the layouts clients send, and the
// date texts of responses, kept from one call to the next.
#include <array>
#include <cstdio>
#include <cstring>

#include "http/serve.hpp"
#include "http/serve_internal.hpp"
#include "util/time.hpp"

namespace
{

constexpr std::array<const char *, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char *, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Copies a NUL-terminated text into buf (buf_len bytes), cut to fit.
void copy_text(char *buf, size_t buf_len, const char *text)
{
    if (buf_len == 0)
        return;
    size_t n = strnlen(text, buf_len - 1);
    memcpy(buf, text, n);
    buf[n] = '\0';
}

} // namespace

void vn_gmt_time_string(char *buf, size_t buf_len, const time_t *t)
{
    // Formatted by hand so that the day and month names stay English whatever the locale.
    struct tm tm;
    if (buf_len == 0)
        return;
    if (gmtime_r(t, &tm) == nullptr) {
        buf[0] = '\0';
        return;
    }
    snprintf(buf, buf_len, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[(size_t)tm.tm_wday],
             tm.tm_mday, month_names[(size_t)tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
}

int vn_get_month_index(const char *s)
{
    for (size_t i = 0; i < month_names.size(); i++)
        if (strcmp(s, month_names[i]) == 0)
            return (int)i;
    return -1;
}

int vn_num_leap_years(int year)
{
    return year / 4 - year / 100 + year / 400;
}

// 1971-01-01 00:00:00 UTC: the earliest second of the years the parser accepts.
constexpr time_t kFirstSecondOf1971 = 31536000;

time_t vn_parse_date_string(const char *datetime)
{
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month_str[4] = "";
    if (sscanf(datetime, "%d/%3s/%d %d:%d:%d", &day, month_str, &year, &hour, &minute, &second) !=
            6 &&
        sscanf(datetime, "%d %3s %d %d:%d:%d", &day, month_str, &year, &hour, &minute, &second) !=
            6 &&
        sscanf(datetime, "%*3s, %d %3s %d %d:%d:%d", &day, month_str, &year, &hour, &minute,
               &second) != 6 &&
        sscanf(datetime, "%d-%3s-%d %d:%d:%d", &day, month_str, &year, &hour, &minute, &second) !=
            6)
        return 0;
    int month = vn_get_month_index(month_str);
    if (month < 0 || year <= 1970)
        return 0;
    // Day, hour, minute and second are not checked: out-of-range values add up.
    struct tm tm {
    };
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Fields that roll back past the start of 1971 give a second that no date this parser
    // accepts names (its year would be 1970 or before): no date either.
    time_t t = (time_t)kt_utc_seconds(&tm);
    return t < kFirstSecondOf1971 ? 0 : t;
}

void http_current_date(char *buf, size_t buf_len)
{
    // Formatted once per second.
    thread_local time_t cached_second = -1;
    thread_local char cached[VN_HTTP_DATE_SIZE];
    time_t now = (time_t)vn_time();
    if (now != cached_second) {
        vn_gmt_time_string(cached, sizeof(cached), &now);
        cached_second = now;
    }
    copy_text(buf, buf_len, cached);
}

void http_modification_date(char *buf, size_t buf_len, time_t mtime)
{
    // The text of the last time asked for is kept, since the same few files are asked for
    // again and again.
    thread_local time_t cached_time = 0;
    thread_local char cached[VN_HTTP_DATE_SIZE] = "";
    if (mtime != cached_time || cached[0] == '\0') {
        vn_gmt_time_string(cached, sizeof(cached), &mtime);
        cached_time = mtime;
    }
    copy_text(buf, buf_len, cached);
}
