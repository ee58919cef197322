// The DNS protocol handler: one message per datagram, or messages framed by their 16-bit
// length on a stream, parsed and delivered to the application; malformed queries get a
// format-error reply.
#include "dns/handler.hpp"

#include <cstdlib>
#include <cstring>

#include "core/conn.hpp"
#include "dns/encode.hpp"
#include "dns/message.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"

namespace
{

constexpr size_t kHeaderSize = 12;

// What the handler keeps of a TCP connection accepted by a DNS listener.
struct dns_stream {
    double last_active; // when it was accepted or last brought a whole message
};

void free_stream(void *data)
{
    free(data);
}

dns_stream *stream_of(vn_connection *nc)
{
    return nc->proto_data_destructor == free_stream ? static_cast<dns_stream *>(nc->proto_data)
                                                    : nullptr;
}

bool is_closing(const vn_connection *nc)
{
    return (nc->flags & (VN_F_CLOSE_IMMEDIATELY | VN_F_SEND_AND_CLOSE)) != 0;
}

// A new TCP client of a DNS listener. Past VN_DNS_TCP_MAX_PER_LISTENER of them the one that
// has been idle longest is closed: clients that open connections and keep them must not lock
// out the next one.
void on_stream_accepted(vn_connection *nc)
{
    auto *st = static_cast<dns_stream *>(calloc(1, sizeof(dns_stream)));
    if (st == nullptr) {
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
        return;
    }
    st->last_active = vn_time();
    nc->proto_data = st;
    nc->proto_data_destructor = free_stream;
    size_t open = 0;
    vn_connection *idlest = nullptr;
    for (vn_connection *c = vn_next(nc->mgr, nullptr); c != nullptr; c = vn_next(nc->mgr, c)) {
        dns_stream *other = stream_of(c);
        if (other == nullptr || c->listener != nc->listener || is_closing(c))
            continue;
        open++;
        if (c != nc && (idlest == nullptr || other->last_active < stream_of(idlest)->last_active))
            idlest = c;
    }
    if (open > VN_DNS_TCP_MAX_PER_LISTENER && idlest != nullptr) {
        VN_LOG(KT_LOG_DEBUG,
               ("%p more than %lu DNS clients over TCP, closing the idlest %p", (void *)nc,
                static_cast<unsigned long>(VN_DNS_TCP_MAX_PER_LISTENER), (void *)idlest));
        idlest->flags |= VN_F_CLOSE_IMMEDIATELY;
    }
}

// A TCP client that brought no whole message for VN_DNS_TCP_IDLE_SECS seconds is closed,
// whether it sent nothing or only part of one.
void check_idle(vn_connection *nc)
{
    dns_stream *st = stream_of(nc);
    if (st == nullptr || is_closing(nc) || vn_time() - st->last_active <= VN_DNS_TCP_IDLE_SECS)
        return;
    VN_LOG(KT_LOG_DEBUG,
           ("%p DNS client over TCP idle for %d s, closing", (void *)nc, VN_DNS_TCP_IDLE_SECS));
    nc->flags |= VN_F_CLOSE_IMMEDIATELY;
}

// The answer to a query that does not parse: its id, opcode and recursion-desired bit, and
// the format-error code, with no records. Only the header is sent, so the reply is never
// larger than what came in. A message too short to carry an id, or one that is itself a
// reply, gets no answer: answering replies would let two servers bounce errors forever.
void reply_format_error(vn_connection *nc, const char *buf, size_t len)
{
    if (len < kHeaderSize)
        return;
    unsigned query_flags =
        (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
    if (query_flags & VN_DNS_FLAG_RESPONSE)
        return;
    vn_dns_message reply{};
    memcpy(&reply.id, buf, 2);
    reply.flags =
        static_cast<uint16_t>(VN_DNS_FLAG_RESPONSE |
                              (query_flags & (VN_DNS_FLAG_OPCODE | VN_DNS_FLAG_RECURSION_DESIRED)) |
                              VN_DNS_FLAG_RECURSION_AVAILABLE | VN_DNS_RCODE_FORMAT_ERROR);
    mbuf out;
    mbuf_init(&out, kHeaderSize);
    if (vn_dns_insert_header(&out, 0, &reply) != 0)
        vn_send_dns_message(nc, out.buf, out.len);
    mbuf_free(&out);
}

void handle_message(vn_connection *nc, const char *buf, size_t len)
{
    vn_dns_message msg;
    if (len <= 0xffff && vn_parse_dns(buf, static_cast<int>(len), &msg) == 0) {
        if (nc->handler != nullptr)
            nc->handler(nc, VN_DNS_MESSAGE, &msg);
        return;
    }
    VN_LOG(KT_LOG_VERBOSE_DEBUG,
           ("%p malformed DNS message of %lu bytes", (void *)nc, static_cast<unsigned long>(len)));
    reply_format_error(nc, buf, len);
}

unsigned prefix_of(const mbuf &io)
{
    return (static_cast<unsigned char>(io.buf[0]) << 8) | static_cast<unsigned char>(io.buf[1]);
}

} // namespace

void vn_set_protocol_dns(vn_connection *nc)
{
    nc->proto_handler = dns_handler;
}

void dns_handler(vn_connection *nc, int ev, void *ev_data)
{
    if (nc->handler != nullptr)
        nc->handler(nc, ev, ev_data);
    if (ev == VN_EV_ACCEPT && !(nc->flags & VN_F_UDP) && nc->proto_data == nullptr)
        on_stream_accepted(nc);
    if (ev == VN_EV_POLL)
        check_idle(nc);
    if (ev != VN_EV_RECV)
        return;
    mbuf *io = &nc->recv_mbuf;
    if (nc->flags & VN_F_UDP) {
        handle_message(nc, io->buf, io->len);
        mbuf_clear(io);
        return;
    }
    // A stream carries each message after its 16-bit length; a message may arrive in pieces
    // or several in one read. An incomplete one waits for the rest (at most 65535 bytes).
    while (io->len >= 2 && !(nc->flags & VN_F_CLOSE_IMMEDIATELY)) {
        size_t len = prefix_of(*io);
        if (io->len < 2 + len)
            break;
        handle_message(nc, io->buf + 2, len);
        mbuf_remove(io, 2 + len);
        if (dns_stream *st = stream_of(nc))
            st->last_active = vn_time();
    }
}
