// Delivery of relayed messages to the chat's users: the backlog rule that drops a user who
// does not read, private frames queued for the holders of a name, and public messages batched
// per loop turn so that each is framed once and shared by all its recipients.
#pragma once

#include <vornet/core/mgr.hpp>
#include <vornet/util/str.hpp>

// Queues the text as a text frame on every holder of the name, except those closing (after a
// close frame no data frame may follow) and those who do not read (their connections are
// closed). Several holders share one frame.
void chat_deliver_private(vn_mgr *mgr, const char *name, vn_str text);

// Adds a public message to the turn's batch: every WebSocket user but its sender receives
// it at the next chat_flush_public, in the order the messages were added. sender may be a
// connection that is no user (the bridge's), which excludes nobody.
void chat_batch_public(vn_connection *sender, vn_str text);

// Offers the batch to every WebSocket user and empties it. Called at the end of every loop
// turn, before any frame that must follow the batched ones is queued (a private message),
// and before a sender of a batched message is freed.
void chat_flush_public(vn_mgr *mgr);

// Whether c sent a message that is still in the batch.
bool chat_batch_has_sender(const vn_connection *c);
