// The DNS protocol handler: one message per datagram, or messages framed by their 16-bit
// length on a stream, parsed and delivered to the application; malformed queries get a
// format-error reply.
#include "dns/handler.hpp"

#include <cstring>

#include "core/conn.hpp"
#include "dns/encode.hpp"
#include "dns/message.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"

namespace
{

constexpr size_t kHeaderSize = 12;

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
    }
}
