// Address texts, listeners, outgoing connections, adopted sockets, IPv4 access lists and
// addresses as text.
#include "core/net.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/conn.hpp"
#include "core/internal.hpp"
#include "dns/message.hpp"
#include "dns/resolve.hpp"
#include "util/log.hpp"
#include "util/str.hpp"

namespace
{

// Host names are scanned into a buffer of this size when binding and connecting.
constexpr size_t kHostBufSize = 200;

vn_add_sock_opts creation_opts(void *user_data, unsigned int flags, const char **error_string,
                               vn_iface *iface)
{
    vn_add_sock_opts o{};
    o.user_data = user_data;
    o.flags = flags;
    o.error_string = error_string;
    o.iface = iface;
    return o;
}

// The end of a connection's name lookup: with an address for the name, the connect starts;
// otherwise the connection hears of the failure (a time-out first when that was the cause)
// and is freed. It is not in the manager's list while it waits.
void resolve_cb(vn_dns_message *msg, void *data, int status)
{
    auto *nc = static_cast<vn_connection *>(data);
    nc->flags &= ~VN_F_RESOLVING;
    nc->priv_2 = nullptr; // the DNS connection closes after this call
    if (msg != nullptr && vn_dns_get_addresses(msg, &nc->sa.sin_addr, 1) == 1) {
        vn_do_connect(nc, (nc->flags & VN_F_UDP) ? VN_SOCK_DGRAM : VN_SOCK_STREAM, &nc->sa);
        return;
    }
    if (status == VN_RESOLVE_TIMED_OUT) {
        double now = vn_time();
        vn_call(nc, nullptr, nc->user_data, VN_EV_TIMER, &now);
    }
    int failed = -1;
    vn_call(nc, nullptr, nc->user_data, VN_EV_CONNECT, &failed);
    vn_call(nc, nullptr, nc->user_data, VN_EV_CLOSE, nullptr);
    vn_destroy_conn(nc, 1);
}

// Asks for an asynchronous lookup of the connection's host name (type A); the DNS
// connection is kept in priv_2 while it runs. 0 when the lookup started.
int schedule_name_lookup(vn_connection *nc, const char *host, const char *nameserver)
{
    vn_connection *dns = nullptr;
    vn_resolve_async_opts o{};
    o.nameserver = nameserver;
    o.conn_out = &dns;
    if (vn_resolve_async_opt(nc->mgr, host, VN_DNS_A_RECORD, resolve_cb, nc, o) != 0)
        return -1;
    nc->priv_2 = dns;
    return 0;
}

bool isbyte(int n)
{
    return n >= 0 && n <= 255;
}

} // namespace

int vn_parse_address(const char *str, socket_address *sa, int *proto, char *host, size_t host_len)
{
    memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    *proto = VN_SOCK_STREAM;
    if (str == nullptr)
        return -1;
    if (strncmp(str, "udp://", 6) == 0) {
        str += 6;
        *proto = VN_SOCK_DGRAM;
    } else if (strncmp(str, "tcp://", 6) == 0) {
        str += 6;
    }

    unsigned int a, b, c, d, port = 0;
    int len = 0;
    bool needs_dns = false;
    if (sscanf(str, "%u.%u.%u.%u:%u%n", &a, &b, &c, &d, &port, &len) == 5) {
        // Octets are not range-checked: a larger value spills into its neighbours.
        sa->sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
    } else if (host != nullptr && host_len > 0 && strlen(str) < host_len &&
               sscanf(str, "%[^ :]:%u%n", host, &port, &len) == 2) {
        if (vn_resolve_from_hosts_file(host, sa) != 0) {
            if (vn_ncasecmp(host, "localhost", 9) == 0)
                return -1;
            needs_dns = true;
        }
    } else if (sscanf(str, ":%u%n", &port, &len) == 1 || sscanf(str, "%u%n", &port, &len) == 1) {
        // port only: all local addresses
    } else {
        return -1;
    }
    // The port and the text after it are checked for a name that still needs DNS too: a port
    // above 65534 would otherwise be stored cut to 16 bits, and "name:80x" taken as port 80.
    if (port > 65534)
        return -1;
    sa->sin_port = htons((uint16_t)port);
    unsigned char next = (unsigned char)str[len];
    if (next != '\0' && next != ',' && !isspace(next))
        return -1;
    return needs_dns ? 0 : len;
}

vn_connection *vn_bind(vn_mgr *mgr, const char *address, vn_event_handler handler)
{
    return vn_bind_opt(mgr, address, handler, vn_bind_opts{});
}

vn_connection *vn_bind_opt(vn_mgr *mgr, const char *address, vn_event_handler handler,
                           vn_bind_opts opts)
{
    if (handler == nullptr) {
        set_error(opts.error_string, "handler is required");
        return nullptr;
    }
    socket_address sa;
    int proto = 0;
    char host[kHostBufSize];
    if (vn_parse_address(address, &sa, &proto, host, sizeof(host)) <= 0) {
        set_error(opts.error_string, "cannot parse address");
        return nullptr;
    }
    vn_connection *nc = vn_create_connection(
        mgr, handler, creation_opts(opts.user_data, opts.flags, opts.error_string, opts.iface));
    if (nc == nullptr)
        return nullptr;
    nc->sa = sa;
    nc->flags |= VN_F_LISTENING;
    if (proto == VN_SOCK_DGRAM)
        nc->flags |= VN_F_UDP;
    const vn_iface_vtable *vt = nc->iface->vtable;
    int rc = proto == VN_SOCK_DGRAM ? vt->listen_udp(nc, &nc->sa) : vt->listen_tcp(nc, &nc->sa);
    if (rc != 0) {
        VN_LOG(KT_LOG_VERBOSE_DEBUG, ("Failed to open listener: %d", rc));
        set_error(opts.error_string, "failed to open listener");
        vn_destroy_conn(nc, 1);
        return nullptr;
    }
    vn_add_conn(mgr, nc);
    return nc;
}

vn_connection *vn_connect(vn_mgr *mgr, const char *address, vn_event_handler handler)
{
    return vn_connect_opt(mgr, address, handler, vn_connect_opts{});
}

vn_connection *vn_connect_opt(vn_mgr *mgr, const char *address, vn_event_handler handler,
                              vn_connect_opts opts)
{
    vn_connection *nc = vn_create_connection(
        mgr, handler, creation_opts(opts.user_data, opts.flags, opts.error_string, opts.iface));
    if (nc == nullptr)
        return nullptr;
    int proto = 0;
    char host[kHostBufSize];
    int rc = vn_parse_address(address, &nc->sa, &proto, host, sizeof(host));
    if (rc < 0) {
        set_error(opts.error_string, "cannot parse address");
        vn_destroy_conn(nc, 1);
        return nullptr;
    }
    nc->flags |= opts.flags & VN_F_CREATION_MASK;
    if (proto == VN_SOCK_DGRAM)
        nc->flags |= VN_F_UDP;
    nc->user_data = opts.user_data;
    if (rc == 0) {
        if (schedule_name_lookup(nc, host, opts.nameserver) != 0) {
            set_error(opts.error_string, "cannot schedule DNS lookup");
            vn_destroy_conn(nc, 1);
            return nullptr;
        }
        nc->flags |= VN_F_RESOLVING;
        return nc; // joins the list once the name is resolved
    }
    return vn_do_connect(nc, proto, &nc->sa);
}

vn_connection *vn_do_connect(vn_connection *nc, int proto, socket_address *sa)
{
    char ip[INET_ADDRSTRLEN];
    VN_LOG(KT_LOG_DEBUG, ("%p %s://%s:%hu", (void *)nc, proto == VN_SOCK_DGRAM ? "udp" : "tcp",
                          dotted(*sa, ip, sizeof(ip)), ntohs(sa->sin_port)));
    nc->flags |= VN_F_CONNECTING;
    if (proto == VN_SOCK_DGRAM)
        nc->iface->vtable->connect_udp(nc);
    else
        nc->iface->vtable->connect_tcp(nc, sa);
    vn_add_conn(nc->mgr, nc);
    return nc;
}

vn_connection *vn_add_sock(vn_mgr *mgr, int sock, vn_event_handler handler)
{
    return vn_add_sock_opt(mgr, sock, handler, vn_add_sock_opts{});
}

vn_connection *vn_add_sock_opt(vn_mgr *mgr, int sock, vn_event_handler handler,
                               vn_add_sock_opts opts)
{
    vn_connection *nc = vn_create_connection_base(mgr, handler, opts);
    if (nc == nullptr)
        return nullptr; // "failed to create connection" is already stored
    vn_sock_set(nc, sock);
    vn_add_conn(nc->mgr, nc);
    return nc;
}

void vn_sock_set(vn_connection *nc, int sock)
{
    if (sock != -1)
        nc->iface->vtable->sock_set(nc, sock);
}

int parse_net(const char *spec, uint32_t *net, uint32_t *mask)
{
    int a, b, c, d, slash = 32, len = 0;
    if (sscanf(spec, "%d.%d.%d.%d/%d%n", &a, &b, &c, &d, &slash, &len) != 5) {
        slash = 32;
        len = 0;
        if (sscanf(spec, "%d.%d.%d.%d%n", &a, &b, &c, &d, &len) != 4)
            return 0;
    }
    if (!isbyte(a) || !isbyte(b) || !isbyte(c) || !isbyte(d) || slash < 0 || slash > 32)
        return 0;
    *net = ((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) | (uint32_t)d;
    *mask = slash == 0 ? 0 : 0xffffffffU << (32 - slash);
    return len;
}

int vn_check_ip_acl(const char *acl, uint32_t remote_ip)
{
    int allowed = (acl == nullptr || *acl == '\0') ? '+' : '-';
    vn_str entry;
    while (acl != nullptr && (acl = vn_next_comma_list_entry(acl, &entry, nullptr)) != nullptr) {
        // Each entry is examined on its own, NUL-terminated; an address with its prefix
        // length fits well in the copy, and what lies beyond it is not examined anyway.
        char spec[64];
        size_t n = entry.len < sizeof(spec) - 1 ? entry.len : sizeof(spec) - 1;
        if (n > 0)
            memcpy(spec, entry.p, n);
        spec[n] = '\0';
        int flag = spec[0];
        uint32_t net, mask;
        if ((flag != '+' && flag != '-') || parse_net(spec + 1, &net, &mask) == 0)
            return -1;
        if ((remote_ip & mask) == net)
            allowed = flag;
    }
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%08x %c", remote_ip, allowed));
    return allowed == '+';
}

int vn_sock_addr_to_str(const socket_address *sa, char *buf, size_t len, int flags)
{
    if (buf == nullptr || len == 0)
        return 0;
    memset(buf, 0, len);
    if (flags & VN_SOCK_STRINGIFY_IP) {
        if (inet_ntop(AF_INET, &sa->sin_addr, buf, (socklen_t)len) == nullptr) {
            buf[0] = '\0';
            return 0;
        }
    }
    if (flags & VN_SOCK_STRINGIFY_PORT) {
        unsigned int port = ntohs(sa->sin_port);
        if (flags & VN_SOCK_STRINGIFY_IP) {
            size_t used = strlen(buf);
            if (used + 1 < len)
                snprintf(buf + used, len - (used + 1), ":%u", port);
        } else {
            snprintf(buf, len, "%u", port);
        }
    }
    return (int)strlen(buf);
}

const char *dotted(const socket_address &sa, char *buf, size_t len)
{
    if (inet_ntop(AF_INET, &sa.sin_addr, buf, (socklen_t)len) == nullptr)
        buf[0] = '\0';
    return buf;
}

int vn_conn_addr_to_str(vn_connection *nc, char *buf, size_t len, int flags)
{
    socket_address sa;
    memset(&sa, 0, sizeof(sa));
    vn_if_get_conn_addr(nc, (flags & VN_SOCK_STRINGIFY_REMOTE) ? 1 : 0, &sa);
    return vn_sock_addr_to_str(&sa, buf, len, flags);
}

void vn_sock_to_str(int sock, char *buf, size_t len, int flags)
{
    socket_address sa;
    memset(&sa, 0, sizeof(sa));
    socklen_t slen = sizeof(sa);
    if (flags & VN_SOCK_STRINGIFY_REMOTE)
        getpeername(sock, reinterpret_cast<sockaddr *>(&sa), &slen);
    else
        getsockname(sock, reinterpret_cast<sockaddr *>(&sa), &slen);
    vn_sock_addr_to_str(&sa, buf, len, flags);
}

int vn_is_big_endian()
{
    const int one = 1;
    unsigned char first;
    memcpy(&first, &one, 1);
    return first == 0 ? 1 : 0;
}

int vn_get_errno()
{
    return errno;
}
