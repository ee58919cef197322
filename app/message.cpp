// The chat's message rules: classifying a message by its first byte, and taking a private
// message apart.
#include "message.hpp"

#include <cstring>

#include <vornet/util/utf8.hpp>

namespace
{

bool is_utf8(const char *p, size_t n)
{
    return kt_utf8_valid(reinterpret_cast<const unsigned char *>(p), n) != 0;
}

} // namespace

chat_message_kind chat_classify(vn_str msg, bool known_utf8)
{
    if (msg.len == 0)
        return chat_message_kind::dropped;
    switch (msg.p[0]) {
    case '$':
        // A lone "$" counts too: its empty name leaves the sender nameless.
        return chat_message_kind::set_name;
    case '>':
        // Keeps the subtractions here and in chat_private_text from wrapping; exactly 36 bytes
        // passes, with an empty text.
        if (msg.len < VN_CHAT_TEXT_OFFSET)
            return chat_message_kind::dropped;
        return is_utf8(msg.p + VN_CHAT_TEXT_OFFSET, msg.len - VN_CHAT_TEXT_OFFSET)
                   ? chat_message_kind::to_name
                   : chat_message_kind::dropped;
    default:
        return known_utf8 || is_utf8(msg.p, msg.len) ? chat_message_kind::to_all
                                                     : chat_message_kind::dropped;
    }
}

void chat_name_copy(char *dst, const char *src, size_t n)
{
    size_t len = 0;
    // Both bounds are tested before src[len] is read, so src needs no NUL. A 40-byte name is cut
    // to 34 bytes, possibly inside a character.
    while (len < n && len < VN_CHAT_NAME_MAX && src[len] != '\0')
        len++;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

void chat_private_name(vn_str msg, char *dst)
{
    // The text is passed along too, but the copy ends at the field's NUL or after 34 bytes, before
    // the text begins.
    chat_name_copy(dst, msg.p + 1, msg.len - 1);
}

vn_str chat_private_text(vn_str msg)
{
    // A view into msg, not a copy: it lasts only as long as msg's bytes.
    return vn_str{msg.p + VN_CHAT_TEXT_OFFSET, msg.len - VN_CHAT_TEXT_OFFSET};
}
