// Asynchronous lookups: a connection per lookup (its handle: timer, cancelling, the callback
// at its close) whose queries go out from a socket shared with other lookups of the same
// server (resolve_sockets.cpp), repeated on poll events until a reply or the last time-out;
// the reply taken only when it answers this lookup's query, id and letter case of the name
// included; and a TCP connection to the same server when the reply came truncated.
#include "dns/resolve.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn.hpp"
#include "core/net.hpp"
#include "dns/encode.hpp"
#include "dns/internal.hpp"
#include "dns/resolve_sockets.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"
#include "util/random.hpp"

namespace
{

constexpr int kDefaultRetryLimit = 2;
constexpr int kDefaultTimeoutSecs = 5;
// With no server configured anywhere, ask a resolver on this machine: a name never leaves it
// unless its administrator runs one that forwards.
constexpr const char *kDefaultServer = "127.0.0.1";
constexpr unsigned kDnsPort = 53;
constexpr size_t kHeaderSize = 12;
// A stream message is at most 65535 bytes after its 2-byte length.
constexpr size_t kMaxStreamMessage = 2 + 0xffff;
constexpr size_t kQueryBufSize = 64;

unsigned read16(const char *p)
{
    return (static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]);
}

// The same name in the same letters; a final '.' on either side is ignored.
bool same_name_exactly(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    if (la > 0 && a[la - 1] == '.')
        la--;
    if (lb > 0 && b[lb - 1] == '.')
        lb--;
    return la == lb && memcmp(a, b, la) == 0;
}

// The name with each ASCII letter in a case drawn at random (DNS 0x20): servers echo the
// question as asked, and a forged reply must guess one bit per letter besides the id.
void randomize_case(const char *name, char *out, size_t out_len)
{
    uint32_t bits = 0;
    int left = 0;
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < out_len; i++) {
        char c = name[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            if (left == 0) {
                bits = kt_random_u32();
                left = 32;
            }
            c = static_cast<char>((bits & 1) ? (c | 0x20) : (c & ~0x20));
            bits >>= 1;
            left--;
        }
        out[i] = c;
    }
    out[i] = '\0';
}

// "a.b.c.d" or "a.b.c.d:port" as "proto://a.b.c.d:port". Host names are refused: finding the
// server by name would need the server.
bool server_address(const char *text, const char *proto, char *out, size_t out_len)
{
    if (text == nullptr)
        return false;
    const char *colon = strchr(text, ':');
    size_t ip_len = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
    char ip[INET_ADDRSTRLEN];
    in_addr addr;
    if (ip_len == 0 || ip_len >= sizeof(ip))
        return false;
    memcpy(ip, text, ip_len);
    ip[ip_len] = '\0';
    if (inet_pton(AF_INET, ip, &addr) != 1)
        return false;
    unsigned long port = kDnsPort;
    if (colon != nullptr) {
        const char *digits = colon + 1;
        size_t n = strlen(digits);
        if (n == 0 || n > 5 || strspn(digits, "0123456789") != n)
            return false;
        port = strtoul(digits, nullptr, 10);
        if (port == 0 || port > 65534)
            return false;
    }
    int len = snprintf(out, out_len, "%s://%s:%lu", proto, ip, port);
    return len > 0 && static_cast<size_t>(len) < out_len;
}

// Whether the bytes answer this lookup's query: our id, a reply to a standard query, and
// our question echoed in the letters it was asked in. An error reply may leave the question
// out: it can only end the lookup, never give it an answer.
bool answers_query(const vn_resolve_request *req, const char *buf, size_t len)
{
    if (len < kHeaderSize || memcmp(buf, &req->query_id, 2) != 0)
        return false;
    unsigned flags = read16(buf + 2);
    if (!(flags & VN_DNS_FLAG_RESPONSE) || (flags & VN_DNS_FLAG_OPCODE) != 0)
        return false;
    unsigned questions = read16(buf + 4);
    if (questions == 0)
        return (flags & VN_DNS_FLAG_RCODE) != VN_DNS_RCODE_OK && read16(buf + 6) == 0;
    if (questions != 1)
        return false;
    vn_dns_resource_record q;
    if (vn_parse_dns_resource_record(buf + kHeaderSize, buf + len, &q, 0) == nullptr ||
        q.type != req->query_type || q.rr_class != 1)
        return false;
    char name[VN_DNS_MAX_NAME_LEN + 2];
    return dns_decode_name(vn_str{buf, len}, q.name.p, len, name, sizeof(name)) >= 0 &&
           same_name_exactly(name, req->query_name);
}

// Queues this lookup's query on a connection (UDP as it is, TCP after its length).
void send_query(vn_connection *nc, const vn_resolve_request *req)
{
    mbuf pkt;
    mbuf_init(&pkt, kQueryBufSize);
    if (dns_build_query(&pkt, req->query_name, req->query_type, req->query_id) > 0)
        vn_send_dns_message(nc, pkt.buf, pkt.len);
    mbuf_free(&pkt);
}

// Sends this lookup's query from its shared socket; the socket's send result.
int send_udp_query(vn_resolve_request *req)
{
    mbuf pkt;
    mbuf_init(&pkt, kQueryBufSize);
    int n = -1;
    if (dns_build_query(&pkt, req->query_name, req->query_type, req->query_id) > 0)
        n = dns_socket_send(req, pkt.buf, pkt.len);
    mbuf_free(&pkt);
    return n;
}

// The request leaves its DNS connection and its shared socket, and a TCP connection it was
// using is closed.
void detach(vn_connection *dns, vn_resolve_request *req)
{
    dns->user_data = nullptr;
    dns_socket_release(req);
    if (req->tcp != nullptr) {
        req->tcp->user_data = nullptr;
        req->tcp->flags |= VN_F_CLOSE_IMMEDIATELY;
        req->tcp = nullptr;
    }
}

void close_lookup(vn_connection *dns, vn_resolve_request *req, int status)
{
    req->status = status;
    dns->flags |= VN_F_CLOSE_IMMEDIATELY;
}

// Ends the lookup with its reply: the callback gets the reply at once when it parses and
// holds an answer; otherwise the lookup fails when its connection closes.
void finish_with_reply(vn_connection *dns, vn_resolve_request *req, const char *buf, size_t len)
{
    auto *msg = static_cast<vn_dns_message *>(malloc(sizeof(vn_dns_message)));
    if (msg != nullptr && len <= 0xffff && vn_parse_dns(buf, static_cast<int>(len), msg) == 0 &&
        msg->answer_count > 0) {
        detach(dns, req);
        req->callback(msg, req->cb_data, VN_RESOLVE_OK);
        free(req);
        dns->flags |= VN_F_CLOSE_IMMEDIATELY;
    } else {
        close_lookup(dns, req, VN_RESOLVE_NO_ANSWER);
    }
    free(msg);
}

void resolve_tcp_eh(vn_connection *tcp, int ev, void *ev_data);

// A truncated reply (RFC 1035 4.2.1, RFC 7766): the same query goes to the same server over
// TCP, which gets one full time-out of its own. The UDP connection stays the lookup's handle.
void ask_over_tcp(vn_connection *dns, vn_resolve_request *req)
{
    char ip[INET_ADDRSTRLEN], address[48];
    if (inet_ntop(AF_INET, &dns->sa.sin_addr, ip, sizeof(ip)) == nullptr) {
        close_lookup(dns, req, VN_RESOLVE_NO_ANSWER);
        return;
    }
    snprintf(address, sizeof(address), "tcp://%s:%u", ip, ntohs(dns->sa.sin_port));
    vn_connection *tcp = vn_connect(dns->mgr, address, resolve_tcp_eh);
    if (tcp == nullptr) {
        close_lookup(dns, req, VN_RESOLVE_NO_ANSWER);
        return;
    }
    tcp->user_data = dns;
    tcp->recv_mbuf_limit = kMaxStreamMessage;
    req->tcp = tcp;
    req->last_sent = vn_time();
}

void resolve_tcp_eh(vn_connection *tcp, int ev, void *ev_data)
{
    auto *dns = static_cast<vn_connection *>(tcp->user_data);
    if (dns == nullptr)
        return;
    auto *req = static_cast<vn_resolve_request *>(dns->user_data);
    if (req == nullptr)
        return;
    switch (ev) {
    case VN_EV_CONNECT:
        if (*static_cast<int *>(ev_data) == 0)
            send_query(tcp, req);
        break;
    case VN_EV_RECV: {
        mbuf *io = &tcp->recv_mbuf;
        while (io->len >= 2) {
            size_t len = read16(io->buf);
            if (io->len < 2 + len)
                break;
            if (answers_query(req, io->buf + 2, len)) {
                finish_with_reply(dns, req, io->buf + 2, len);
                return;
            }
            mbuf_remove(io, 2 + len);
        }
        break;
    }
    case VN_EV_CLOSE:
        // The server went away (or never came) without answering over TCP.
        req->tcp = nullptr;
        tcp->user_data = nullptr;
        close_lookup(dns, req, VN_RESOLVE_NO_ANSWER);
        break;
    default:
        break;
    }
}

// The first query goes out at once; each repeat once the last one has waited its time-out.
// A query the socket did not take counts as sent too: it goes again after its time-out.
void send_if_due(vn_resolve_request *req, double now)
{
    if (req->sent_count != 0 && now - req->last_sent < static_cast<double>(req->timeout_secs))
        return;
    send_udp_query(req);
    req->last_sent = now;
    req->sent_count++;
}

void on_poll(vn_connection *nc, vn_resolve_request *req, double now)
{
    bool waited_out = now - req->last_sent >= static_cast<double>(req->timeout_secs);
    if (req->tcp != nullptr || req->sent_count > req->retry_limit) {
        // The last query, or the TCP exchange, gets its full time-out before the lookup ends.
        if (waited_out)
            close_lookup(nc, req, VN_RESOLVE_RETRIES_EXHAUSTED);
    } else {
        send_if_due(req, now);
    }
}

} // namespace

void dns_lookup_datagram(vn_connection *nc, vn_resolve_request *req, const char *buf, size_t len)
{
    if (req == nullptr || nc->user_data != req)
        return;
    if (!answers_query(req, buf, len)) {
        // A reply to another query, or a forgery that missed: the wait goes on.
        VN_LOG(KT_LOG_VERBOSE_DEBUG,
               ("%p ignored %zu bytes that do not answer %s", (void *)nc, len, req->query_name));
        return;
    }
    if (req->tcp != nullptr)
        return; // already asking over TCP
    if (read16(buf + 2) & VN_DNS_FLAG_TRUNCATED)
        ask_over_tcp(nc, req);
    else
        finish_with_reply(nc, req, buf, len);
}

void dns_lookup_lost_socket(vn_connection *nc)
{
    nc->flags |= VN_F_CLOSE_IMMEDIATELY;
}

int vn_resolve_async_opt(vn_mgr *mgr, const char *name, int query_type,
                         vn_resolve_callback callback, void *cb_data, vn_resolve_async_opts opts)
{
    const char *server = opts.nameserver != nullptr ? opts.nameserver : mgr->nameserver;
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%s %d %p", name, query_type, (void *)opts.conn_out));
    // A name that does not encode is refused whole, never cut to some other name.
    if (name == nullptr || callback == nullptr || dns_encoded_name_length(name, strlen(name)) < 0)
        return -1;
    char configured[INET_ADDRSTRLEN];
    if (server == nullptr)
        server = vn_get_ip_address_of_nameserver(configured, sizeof(configured)) == 0
                     ? configured
                     : kDefaultServer;
    char address[48];
    if (!server_address(server, "udp", address, sizeof(address))) {
        VN_LOG(KT_LOG_ERROR, ("name server \"%s\" is not an IPv4 address", server));
        return -1;
    }

    socket_address server_sa;
    int proto = 0;
    if (vn_parse_address(address, &server_sa, &proto, nullptr, 0) <= 0)
        return -1;

    auto *req = static_cast<vn_resolve_request *>(calloc(1, sizeof(vn_resolve_request)));
    if (req == nullptr)
        return -1;
    snprintf(req->name, sizeof(req->name), "%s", name);
    randomize_case(req->name, req->query_name, sizeof(req->query_name));
    req->query_type = query_type;
    req->callback = callback;
    req->cb_data = cb_data;
    req->retry_limit = opts.retry_limit != 0 ? opts.retry_limit : kDefaultRetryLimit;
    req->timeout_secs = opts.timeout_secs != 0 ? opts.timeout_secs : kDefaultTimeoutSecs;
    req->status = VN_RESOLVE_OK;

    // The lookup's own connection has no socket: it is the handle (timer, cancelling, the
    // callback at its close), and its queries go out from a shared socket.
    vn_connection *nc = vn_create_connection(mgr, vn_resolve_async_eh, vn_add_sock_opts{});
    if (nc == nullptr) {
        free(req);
        return -1;
    }
    nc->sa = server_sa;
    nc->flags |= VN_F_UDP;
    if (!dns_socket_bind(nc, req)) {
        vn_destroy_conn(nc, 1);
        free(req);
        return -1;
    }
    nc->user_data = req;
    vn_add_conn(mgr, nc);
    send_if_due(req, vn_time());
    if (opts.conn_out != nullptr)
        *opts.conn_out = nc;
    return 0;
}

int vn_resolve_async(vn_mgr *mgr, const char *name, int query_type, vn_resolve_callback callback,
                     void *cb_data)
{
    return vn_resolve_async_opt(mgr, name, query_type, callback, cb_data, vn_resolve_async_opts{});
}

int vn_set_nameserver(vn_mgr *mgr, const char *nameserver)
{
    char address[48];
    if (nameserver != nullptr && !server_address(nameserver, "udp", address, sizeof(address)))
        return -1;
    char *copy = nullptr;
    if (nameserver != nullptr && (copy = strdup(nameserver)) == nullptr)
        return -1;
    free(mgr->nameserver);
    mgr->nameserver = copy;
    return 0;
}

void vn_resolve_async_eh(vn_connection *nc, int ev, void *)
{
    if (ev != VN_EV_POLL)
        VN_LOG(KT_LOG_VERBOSE_DEBUG, ("ev=%d user_data=%p", ev, nc->user_data));
    auto *req = static_cast<vn_resolve_request *>(nc->user_data);
    if (req == nullptr)
        return;
    switch (ev) {
    case VN_EV_POLL:
        on_poll(nc, req, vn_time());
        break;
    case VN_EV_TIMER:
        close_lookup(nc, req, VN_RESOLVE_TIMED_OUT);
        break;
    case VN_EV_CLOSE:
        detach(nc, req);
        req->callback(nullptr, req->cb_data, req->status);
        free(req);
        break;
    default:
        break;
    }
}
