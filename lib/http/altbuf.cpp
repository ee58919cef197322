// The byte builder that fills a caller's buffer first and moves to the heap when it is full
// (see http/internal.hpp).
#include "http/internal.hpp"
#include "util/mbuf.hpp"

void altbuf_init(altbuf *ab, char *buf, size_t buf_size)
{
    mbuf_init(&ab->m, 0);
    ab->user_buf = buf;
    ab->len = 0;
    ab->user_buf_size = buf_size;
}

void altbuf_append(altbuf *ab, char c)
{
    if (ab->len < ab->user_buf_size) {
        ab->user_buf[ab->len++] = c;
        return;
    }
    if (ab->m.len == 0 && ab->len != 0)
        mbuf_append(&ab->m, ab->user_buf, ab->len);
    mbuf_append(&ab->m, &c, 1);
    ab->len = ab->m.len;
}

void altbuf_reset(altbuf *ab)
{
    mbuf_free(&ab->m);
    ab->len = 0;
}

int altbuf_reallocated(altbuf *ab)
{
    return ab->len > ab->user_buf_size ? 1 : 0;
}

char *altbuf_get_buf(altbuf *ab, int trim)
{
    if (!altbuf_reallocated(ab))
        return ab->user_buf;
    if (trim)
        mbuf_trim(&ab->m);
    return ab->m.buf;
}
