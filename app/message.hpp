// The chat's messages as users send them over WebSocket: their layout, their bounds, and what
// each kind does. The relay takes its users' messages apart by these rules, and the bridge
// the messages other servers publish, so that a message means the same on every server.
//
//   '$' NAME             sets the sender's name (at most VN_CHAT_NAME_MAX bytes)
//   '>' FIELD TEXT       private: FIELD is 35 bytes whose first ones, up to a NUL, name the
//                        recipients; TEXT runs from VN_CHAT_TEXT_OFFSET to the end
//   anything else        public: the whole message, to every other user
#pragma once

#include <cstddef>

#include <vornet/core/mgr.hpp>
#include <vornet/util/str.hpp>

// Longest chat name; the name field of a private message is one byte longer, so its last
// byte never belongs to the name.
inline constexpr size_t VN_CHAT_NAME_MAX = 34;
static_assert(VN_CHAT_NAME_MAX + 1 <= sizeof(vn_connection::name));

// Where the text of a private message begins: '>' and the 35-byte name field.
inline constexpr size_t VN_CHAT_TEXT_OFFSET = 36;
static_assert(VN_CHAT_TEXT_OFFSET == 1 + VN_CHAT_NAME_MAX + 1);

// Every connection may buffer at most this much: a whole message of 1 MiB plus room for
// frame headers and a little of what follows. A message that cannot fit fails its sender's
// connection (close code 1009) instead of growing the buffer without end.
inline constexpr size_t VN_CHAT_RECV_LIMIT = (1u << 20) + 4096;

// The largest message a user can send: what a user's connection holds, less the smallest
// frame header of a client (6 bytes), since a fragmented message sheds the headers of its
// frames as it is put together, all but that of the frame being read. Nothing longer comes
// from a chat server.
inline constexpr size_t VN_CHAT_MESSAGE_MAX = VN_CHAT_RECV_LIMIT - 6;

enum class chat_message_kind {
    dropped,  // relayed to nobody (see chat_classify)
    set_name, // '$': the sender's new name
    to_name,  // '>': a private message to the holders of a name
    to_all,   // a public message
};

// What a message does. Dropped: an empty message (it has no first byte to classify), a
// private one shorter than its name field (it has no text part), and one whose relayed bytes
// are not UTF-8: relayed frames are text frames, and browsers drop a connection that gets
// one that is not. known_utf8: the whole message is known to be UTF-8 (the library delivers
// only such text messages), which spares checking a public one again; the text of a private
// one is always checked, since the name field may end inside a character.
chat_message_kind chat_classify(vn_str msg, bool known_utf8);

// Copies at most VN_CHAT_NAME_MAX bytes of src into dst, ending early at a NUL among the
// first n bytes, and terminates it: dst has room for VN_CHAT_NAME_MAX + 1 bytes.
void chat_name_copy(char *dst, const char *src, size_t n);

// The recipients' name of a private message, into dst (room for VN_CHAT_NAME_MAX + 1 bytes).
void chat_private_name(vn_str msg, char *dst);

// The text of a private message: the bytes from VN_CHAT_TEXT_OFFSET to the end.
vn_str chat_private_text(vn_str msg);
