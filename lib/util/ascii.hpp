// The ASCII rules for letter case and hex digits. Private to the library.
#pragma once

// Letter case by the ASCII rule, whatever the process locale: header names, tokens, file
// extensions and glob patterns compare the same on every system.
constexpr char vn_ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
static_assert(vn_ascii_lower('Q') == 'q' && vn_ascii_lower('q') == 'q');
static_assert(vn_ascii_lower('@') == '@' && vn_ascii_lower('[') == '[');
static_assert(vn_ascii_lower(static_cast<char>(0xc4)) == static_cast<char>(0xc4));

// The value of a hex digit of either case, -1 for any other byte.
constexpr int vn_hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
static_assert(vn_hex_digit_value('0') == 0 && vn_hex_digit_value('F') == 15);
static_assert(vn_hex_digit_value('f') == 15 && vn_hex_digit_value('g') == -1);
