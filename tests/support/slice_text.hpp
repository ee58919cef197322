// A string slice as text, for comparing what the library hands back with what a test expects.
#pragma once

#include <string>

#include "util/str.hpp"

namespace peers
{

// The slice's bytes; a null slice reads as empty.
inline std::string text_of(vn_str s)
{
    return s.p == nullptr ? std::string() : std::string(s.p, s.len);
}

// The same where a test tells a null slice from an empty one: null reads as "<null>".
inline std::string text_or_null(vn_str s)
{
    return s.p == nullptr ? std::string("<null>") : std::string(s.p, s.len);
}

} // namespace peers
