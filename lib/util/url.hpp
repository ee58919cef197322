// Percent-encoding of URL text.
#pragma once

#include "str.hpp"

enum : unsigned int {
    VN_URL_ENCODE_F_SPACE_AS_PLUS = 0x1, // a space becomes "+" instead of "%20"
    VN_URL_ENCODE_F_UPPERCASE_HEX = 0x2, // escapes use upper-case hex digits
};

// Newly allocated encoding of src: letters, digits and the bytes of safe stay as they are,
// everything else becomes "%" and two hex digits. The bytes are followed by a NUL that len
// does not count; the caller frees p. When memory runs out the result is {nullptr, 0}
// (an empty source still gives a non-null p).
vn_str vn_url_encode_opt(vn_str src, vn_str safe, unsigned int flags);
// vn_url_encode_opt with the safe set "._-$,;~()/" and no flags.
vn_str vn_url_encode(vn_str src);
