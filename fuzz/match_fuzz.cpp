// Glob matcher: the input is a pattern, a line feed and a text. The result never exceeds the
// text, the NUL-terminated form agrees with the slice form, literal patterns match exactly
// their own case-insensitive prefix, and for patterns that fnmatch(3) understands alike the
// matched prefix is one that fnmatch accepts (and a whole-text match is found).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <string>

#include "fuzz_check.hpp"
#include "util/str.hpp"

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

// An exact-size heap copy, so that a read past either slice is caught.
struct heap_copy {
    char *p;
    explicit heap_copy(const std::string &s) : p(static_cast<char *>(malloc(s.size() + 1)))
    {
        memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    ~heap_copy()
    {
        free(p);
    }
    heap_copy(const heap_copy &) = delete;
    heap_copy &operator=(const heap_copy &) = delete;
};

size_t match(const std::string &pattern, const std::string &text)
{
    heap_copy pc(pattern), tc(text);
    size_t n = vn_match_prefix_n(vn_str{pc.p, pattern.size()}, vn_str{tc.p, text.size()});
    check(n <= text.size());
    return n;
}

bool fnmatch_ok(const std::string &pattern, const std::string &text, int flags)
{
    return fnmatch(pattern.c_str(), text.c_str(), flags | FNM_CASEFOLD) == 0;
}

// Checks against fnmatch for patterns without alternatives, brackets, escapes or a "$"
// other than a final one, on texts without NUL bytes.
void check_against_fnmatch(const std::string &pattern, const std::string &text, size_t got)
{
    if (pattern.find_first_of(std::string("|,[]\\\0", 6)) != std::string::npos ||
        text.find('\0') != std::string::npos)
        return;
    std::string core = pattern;
    bool anchored = !core.empty() && core.back() == '$';
    if (anchored)
        core.pop_back();
    if (core.empty() || core.find('$') != std::string::npos)
        return;

    // "*" stops at "/", "**" does not, "?" takes "/" too. Pick the fnmatch flags under which
    // this pattern means the same, or give up.
    bool has_q = core.find('?') != std::string::npos;
    bool has_double = core.find("**") != std::string::npos;
    bool has_single = false;
    for (size_t i = 0; i < core.size(); i++) {
        if (core[i] != '*')
            continue;
        if (i + 1 < core.size() && core[i + 1] == '*')
            i++;
        else
            has_single = true;
    }
    int flags;
    if (text.find('/') == std::string::npos)
        flags = 0;
    else if (!has_q && !has_double)
        flags = FNM_PATHNAME;
    else if (!has_single)
        flags = 0;
    else
        return;

    if (got > 0) {
        check(fnmatch_ok(core, text.substr(0, got), flags));
        if (anchored)
            check(got == text.size());
    }
    // A whole-text match must be found. Stars left over once the text is used up match
    // nothing here (a match cannot end on a star with no text left), so such patterns are
    // only checked in the direction above.
    if (!text.empty() && core.back() != '*' && fnmatch_ok(core, text, flags)) {
        check(match(core, text) > 0);
        check(match(core + "$", text) == text.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *s = reinterpret_cast<const char *>(data);
    const char *nl = static_cast<const char *>(memchr(s, '\n', size));
    std::string pattern = nl ? std::string(s, nl) : std::string(s, size);
    std::string text = nl ? std::string(nl + 1, s + size) : std::string();

    // Matching tries every run of every star, so its cost is the text length to the power of
    // the number of stars: keep both small enough for a quick run.
    size_t stars = 0;
    for (char c : pattern)
        stars += c == '*';
    if (pattern.size() > 64 || text.size() > 128 || stars > 3)
        return 0;

    size_t got = match(pattern, text);

    // The NUL-terminated form reads the text up to its first NUL.
    {
        heap_copy pc(pattern), tc(text);
        size_t nul_form = vn_match_prefix(pc.p, static_cast<int>(pattern.size()), tc.p);
        check(nul_form == match(pattern, std::string(text.c_str())));
        check(vn_match_prefix(pc.p, static_cast<int>(pattern.size()), nullptr) == 0);
        check(vn_match_prefix(pc.p, -1, tc.p) == 0);
    }

    // A pattern without special bytes matches its own length when the text starts with it
    // (in either case), else nothing.
    if (pattern.find_first_of("?*$|,") == std::string::npos) {
        bool prefix = !pattern.empty() && pattern.size() <= text.size();
        for (size_t i = 0; prefix && i < pattern.size(); i++)
            prefix = tolower(static_cast<unsigned char>(pattern[i])) ==
                     tolower(static_cast<unsigned char>(text[i]));
        check(got == (prefix ? pattern.size() : 0));
    }

    check_against_fnmatch(pattern, text, got);
    return 0;
}
