// The end of a failed assertion (VN_ASSERT): the condition and its place on standard error,
// then abort().
#include <cstdio>
#include <cstdlib>

#include "util/assert.hpp"

void vn_assert_fail(const char *expr, const char *file, int line)
{
    fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expr);
    fflush(stderr);
    abort();
}
