// Who holds which name: an index from each chat name to the users that hold it, so that a
// private message finds its recipients without comparing the name of every user.
#pragma once

#include <cstddef>

#include <vornet/core/mgr.hpp>

#include "message.hpp"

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
