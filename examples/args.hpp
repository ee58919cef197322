// What the example programs share to read their command lines and to report a failed start,
// so that each says what was wrong and what it expected.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace example
{

// The value of option -opt as a whole number from min to max, `what` naming it ("a log
// level"). Prints why not, and returns false, for anything else.
inline bool number_arg(const char *prog, char opt, const char *text, long min, long max,
                       const char *what, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) {
        fprintf(stderr, "%s: -%c takes %s from %ld to %ld, not \"%s\"\n", prog, opt, what, min, max,
                text);
        return false;
    }
    *out = v;
    return true;
}

// Why a listener did not open: the library's text, then the system's reason when there is
// one (`why` is errno as the failed call left it; set errno to 0 before it).
inline std::string listen_failure(const char *err, int why)
{
    std::string text = err != nullptr ? err : "failed to open listener";
    if (why != 0)
        text += std::string(": ") + strerror(why);
    if (why == EADDRINUSE)
        text += " (another program listens there)";
    else if (err != nullptr && strcmp(err, "cannot parse address") == 0)
        text += " (an address is PORT or IP:PORT, such as 8000 or 127.0.0.1:0)";
    return text;
}

} // namespace example
