// Who holds which name: an index from each chat name to the users that hold it, so that a
// private message finds its recipients without comparing the name of every user.
#pragma once

#include <cstddef>

#include <vornet/core/mgr.hpp>

// Longest chat name; the name field of a private message is one byte longer, so its last
// byte never belongs to the name.
inline constexpr size_t VN_CHAT_NAME_MAX = 34;
static_assert(VN_CHAT_NAME_MAX + 1 <= sizeof(vn_connection::name));

// Copies at most VN_CHAT_NAME_MAX bytes of src into dst, ending early at a NUL among the
// first n bytes, and terminates it: dst has room for VN_CHAT_NAME_MAX + 1 bytes.
void chat_name_copy(char *dst, const char *src, size_t n);

// The index links users through their user_data: the chat's users keep it for the index.

// Gives user c the name made of at most VN_CHAT_NAME_MAX bytes of src (fewer when src has a
// NUL among its first n bytes). The empty name is "no name".
void chat_names_set(vn_connection *c, const char *src, size_t n);

// Forgets user c, which is leaving.
void chat_names_forget(vn_connection *c);

// Calls fn(c, arg) for every user whose name is `name` (NUL-terminated): for a name through
// the index, for the empty name through every WebSocket connection of mgr. fn must not free
// connections.
void chat_names_each(vn_mgr *mgr, const char *name, void (*fn)(vn_connection *c, void *arg),
                     void *arg);
