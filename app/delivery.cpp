// Delivery of relayed messages. A public message reaches every user but its sender: instead
// of framing and copying it into each recipient's send buffer, the messages of a loop turn
// are framed once, back to back, into one shared buffer, and the same bytes are offered to
// every recipient with vn_send_shared_now, which writes them at once while nothing else is
// queued. A turn's frames thus stay in one buffer that the kernel reads for each recipient,
// and what a socket does not take stays queued as a reference to it: many users who fall
// behind cost one copy of the frames and a small entry each. Recipients get exactly the
// frames, in exactly the order, that they would get if each message were queued on its own.
#include "delivery.hpp"

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vornet/core/conn.hpp>
#include <vornet/ws/frame.hpp>

#include "message.hpp"
#include "names.hpp"

namespace
{

// A recipient whose socket takes no more bytes while this much output waits for it does
// not read: it is dropped rather than let its backlog grow without end. Four whole messages
// of the largest size fit, so a reader that is merely slow for a moment keeps up.
constexpr size_t VN_CHAT_SEND_BACKLOG_MAX = 4 * VN_CHAT_RECV_LIMIT;
// A recipient whose socket still takes bytes can fall this far behind when several senders
// write to it at full speed (a connection sends per poll what one connection may receive):
// past it, it is dropped anyway, since its backlog would otherwise grow without end.
constexpr size_t VN_CHAT_SEND_BACKLOG_HARD_MAX = 4 * VN_CHAT_SEND_BACKLOG_MAX;

// A batch larger than this is offered at once rather than at the end of the turn, so that
// it stays in the processor's cache while the kernel reads it for every recipient.
constexpr size_t VN_CHAT_BATCH_FLUSH = 256 * 1024;

// Marks a user with a message in the batch: such a user gets the batch without its own
// frames, and the batch is offered before the user's connection is freed.
constexpr uint64_t VN_CHAT_F_BATCHED_SENDER = VN_F_USER_1;

// Consecutive frames of one sender: [begin, end) of the batch's bytes.
struct batch_run {
    const vn_connection *sender;
    size_t begin, end;
};

struct public_batch {
    std::string frames;          // the turn's public frames, back to back
    std::vector<batch_run> runs; // who sent which of them
    std::string own_view;        // the batch without one sender's frames
};

public_batch s_batch;

bool is_websocket(const vn_connection *c)
{
    return (c->flags & VN_F_IS_WEBSOCKET) != 0;
}

// The socket takes more bytes now: its queues are not full.
bool socket_takes_more(const vn_connection *c)
{
    pollfd p{c->sock, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// Whether a recipient with a large backlog is one who does not read. What counts is what
// the kernel refuses: while the socket still takes bytes, the backlog is only output the
// loop has not offered yet, and it drains as fast as the reader reads.
bool does_not_read(const vn_connection *c)
{
    size_t unsent = vn_send_queued(c);
    if (unsent > VN_CHAT_SEND_BACKLOG_HARD_MAX)
        return true;
    return unsent > VN_CHAT_SEND_BACKLOG_MAX && !socket_takes_more(c);
}

// Whether c is to receive relayed frames now; a user who does not read is dropped here.
bool takes_frames(vn_connection *c)
{
    if (c->flags & (VN_F_CLOSE_IMMEDIATELY | VN_F_SEND_AND_CLOSE))
        return false;
    if (does_not_read(c)) {
        fprintf(stderr, "Dropping a user who does not read (%lu bytes unsent)\n",
                static_cast<unsigned long>(vn_send_queued(c)));
        c->flags |= VN_F_CLOSE_IMMEDIATELY;
        return false;
    }
    return true;
}

// The batch as a sender of some of its frames receives it: everyone else's frames.
const std::string &without_own_frames(const vn_connection *c)
{
    s_batch.own_view.clear();
    for (const batch_run &r : s_batch.runs)
        if (r.sender != c)
            s_batch.own_view.append(s_batch.frames, r.begin, r.end - r.begin);
    return s_batch.own_view;
}

// The batch as one shared buffer, made the first time a recipient needs it; null when no
// memory can be had (the frames are then copied as they would be without it).
vn_shared_buf *batch_block(vn_shared_buf **block, bool *no_memory)
{
    if (*block == nullptr && !*no_memory) {
        *block = vn_shared_buf_new(s_batch.frames.data(), s_batch.frames.size());
        *no_memory = *block == nullptr;
    }
    return *block;
}

// A sender of some of the batch's frames gets everyone else's. While nothing waits for him
// they are copied once into a small buffer and written in one call; once he is behind, they
// are queued as pieces of the shared batch, so a sender who does not read costs no copy per
// turn either.
void offer_without_own(vn_connection *c, vn_shared_buf **block, bool *no_memory)
{
    vn_shared_buf *b = vn_send_queued(c) != 0 ? batch_block(block, no_memory) : nullptr;
    if (b == nullptr) {
        const std::string &bytes = without_own_frames(c);
        if (!bytes.empty())
            vn_send_now(c, bytes.data(), bytes.size());
        return;
    }
    for (const batch_run &r : s_batch.runs)
        if (r.sender != c)
            vn_send_shared(c, b, r.begin, r.end - r.begin);
}

// A private message on its way to the holders of a name. One holder gets a copy, as any
// frame; several share one frame.
struct private_delivery {
    vn_str text;
    vn_connection *first;
    vn_shared_buf *frame;
    bool no_memory;
};

vn_shared_buf *private_frame(vn_str text)
{
    unsigned char header[VN_WS_SERVER_HEADER_MAX];
    size_t header_len = vn_ws_server_frame_header(header, VN_WEBSOCKET_OP_TEXT, text.len);
    vn_shared_buf *b = vn_shared_buf_new(nullptr, header_len + text.len);
    if (b != nullptr) {
        memcpy(b->data, header, header_len);
        if (text.len > 0)
            memcpy(b->data + header_len, text.p, text.len);
    }
    return b;
}

void send_private(vn_connection *c, const private_delivery &d)
{
    if (d.frame != nullptr)
        vn_send_shared(c, d.frame, 0, d.frame->len);
    else
        vn_send_websocket_frame(c, VN_WEBSOCKET_OP_TEXT, d.text.p, d.text.len);
}

void deliver_to_holder(vn_connection *c, void *arg)
{
    auto *d = static_cast<private_delivery *>(arg);
    if (!takes_frames(c))
        return;
    if (d->first == nullptr) {
        d->first = c; // sent once it is known whether others follow
        return;
    }
    if (d->frame == nullptr && !d->no_memory) {
        d->frame = private_frame(d->text);
        d->no_memory = d->frame == nullptr;
        send_private(d->first, *d);
    }
    send_private(c, *d);
}

// Gives back what a batch of a rare large message left behind.
void shrink(std::string *s)
{
    s->clear();
    if (s->capacity() > 4 * VN_CHAT_BATCH_FLUSH)
        s->shrink_to_fit();
}

} // namespace

void chat_deliver_private(vn_mgr *mgr, const char *name, vn_str text)
{
    private_delivery d{text, nullptr, nullptr, false};
    chat_names_each(mgr, name, deliver_to_holder, &d);
    if (d.first != nullptr && d.frame == nullptr && !d.no_memory)
        send_private(d.first, d); // the only holder
    vn_shared_buf_unref(d.frame);
}

void chat_batch_public(vn_connection *sender, vn_str text)
{
    unsigned char header[VN_WS_SERVER_HEADER_MAX];
    size_t header_len = vn_ws_server_frame_header(header, VN_WEBSOCKET_OP_TEXT, text.len);
    size_t begin = s_batch.frames.size();
    s_batch.frames.append(reinterpret_cast<const char *>(header), header_len);
    s_batch.frames.append(text.p, text.len);
    // Only a user can be a recipient: any other sender (the bridge) excludes nobody.
    const vn_connection *who = is_websocket(sender) ? sender : nullptr;
    if (who != nullptr)
        sender->flags |= VN_CHAT_F_BATCHED_SENDER;
    if (!s_batch.runs.empty() && s_batch.runs.back().sender == who)
        s_batch.runs.back().end = s_batch.frames.size();
    else
        s_batch.runs.push_back(batch_run{who, begin, s_batch.frames.size()});
    if (s_batch.frames.size() >= VN_CHAT_BATCH_FLUSH)
        chat_flush_public(sender->mgr);
}

void chat_flush_public(vn_mgr *mgr)
{
    if (s_batch.runs.empty())
        return;
    // The frames as one shared buffer, made once a recipient needs them.
    vn_shared_buf *block = nullptr;
    bool no_memory = false;
    for (vn_connection *c = vn_next(mgr, nullptr); c != nullptr; c = vn_next(mgr, c)) {
        if (!is_websocket(c))
            continue;
        bool sent_some = (c->flags & VN_CHAT_F_BATCHED_SENDER) != 0;
        c->flags &= ~VN_CHAT_F_BATCHED_SENDER;
        if (!takes_frames(c))
            continue;
        if (sent_some)
            offer_without_own(c, &block, &no_memory);
        else if (vn_shared_buf *b = batch_block(&block, &no_memory))
            vn_send_shared_now(c, b, 0, b->len);
        else
            vn_send_now(c, s_batch.frames.data(), s_batch.frames.size());
    }
    vn_shared_buf_unref(block); // the recipients' queues hold what they still need
    s_batch.runs.clear();
    shrink(&s_batch.frames);
    shrink(&s_batch.own_view);
}

bool chat_batch_has_sender(const vn_connection *c)
{
    return (c->flags & VN_CHAT_F_BATCHED_SENDER) != 0;
}
