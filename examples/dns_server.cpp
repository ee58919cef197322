// A small authoritative DNS server: answers A queries from a hosts-format file, over UDP and
// TCP on the same port.
//
//   example_dns_server [-p ADDRESS] [-f HOSTS_FILE] [-t TTL] [-v LEVEL]
//
//   -p  listening address: "5353" (the default), "127.0.0.1:5353", or 0 for a free port
//   -f  hosts-format file with the answers (default "/etc/hosts"), read for every question
//   -t  time to live of the answers in seconds (default 60)
//   -v  log level (0 errors only, 3 debug, 4 every event)
//
// A name in the file gets its address; a name that is not gets "no such name" (NXDOMAIN),
// and a question of another type for a name it knows gets an empty answer. A query of more
// or fewer than one question gets a format error (FORMERR), one of another opcode than a
// standard query "not implemented" (NOTIMP). TCP clients are closed after 10 s without a
// query, and the longest idle one when more than 128 are connected. Prints "DNS on
// port N" once listening, and stops cleanly on SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vornet/core/conn.hpp>
#include <vornet/core/mgr.hpp>
#include <vornet/core/net.hpp>
#include <vornet/dns/encode.hpp>
#include <vornet/dns/handler.hpp>
#include <vornet/dns/message.hpp>
#include <vornet/dns/resolve.hpp>
#include <vornet/util/log.hpp>
#include <vornet/util/mbuf.hpp>

#include "args.hpp"

namespace
{

const char *s_hosts = "/etc/hosts";
int s_ttl = 60;
volatile sig_atomic_t s_stop = 0;

void on_signal(int)
{
    s_stop = 1;
}

// A reply of only a header: the query's id, opcode and recursion-desired bit, and rcode.
void reply_error(vn_connection *nc, const vn_dns_message *query, int rcode)
{
    vn_dns_message reply{};
    reply.id = query->id;
    reply.flags = static_cast<uint16_t>(
        VN_DNS_FLAG_RESPONSE |
        (query->flags & (VN_DNS_FLAG_OPCODE | VN_DNS_FLAG_RECURSION_DESIRED)) | rcode);
    mbuf out;
    mbuf_init(&out, 12);
    if (vn_dns_insert_header(&out, 0, &reply) != 0)
        vn_send_dns_message(nc, out.buf, out.len);
    mbuf_free(&out);
}

// The question count as the query states it: the parsed count stops at the records a
// message can hold.
unsigned stated_questions(const vn_dns_message *query)
{
    const auto *p = reinterpret_cast<const unsigned char *>(query->packet.p);
    return (unsigned{p[4]} << 8) | p[5];
}

// Builds and queues the reply to one query: its question echoed, then an A record when the
// question is of type A and the file knows the name. Only standard queries (opcode 0) of
// exactly one question are served; other opcodes get "not implemented", other question
// counts a format error.
void answer(vn_connection *nc, vn_dns_message *query)
{
    if (query->flags & VN_DNS_FLAG_RESPONSE)
        return; // never answer a reply
    if ((query->flags & VN_DNS_FLAG_OPCODE) != 0) {
        reply_error(nc, query, VN_DNS_RCODE_NOT_IMPLEMENTED);
        return;
    }
    if (stated_questions(query) != 1) {
        reply_error(nc, query, VN_DNS_RCODE_FORMAT_ERROR);
        return;
    }
    vn_dns_message reply{};
    reply.id = query->id;
    reply.flags = VN_DNS_FLAG_RESPONSE | VN_DNS_FLAG_AUTHORITATIVE |
                  (query->flags & VN_DNS_FLAG_RECURSION_DESIRED);
    reply.question_count = 1;

    mbuf out;
    mbuf_init(&out, 512);
    vn_dns_copy_questions(&out, query);
    const vn_dns_resource_record &q = query->questions[0];
    char name[VN_DNS_MAX_NAME_LEN + 2];
    socket_address sa{};
    if (vn_dns_uncompress_name(query, &q.name, name, sizeof(name)) <= 0 ||
        vn_resolve_from_hosts_path(s_hosts, name, &sa) != 0) {
        reply.flags |= VN_DNS_RCODE_NAME_ERROR;
    } else if (q.type == VN_DNS_A_RECORD && q.rr_class == 1) {
        vn_dns_resource_record rr{};
        rr.type = VN_DNS_A_RECORD;
        rr.rr_class = 1;
        rr.ttl = s_ttl;
        rr.kind = VN_DNS_RECORD_ANSWER;
        if (vn_dns_encode_record(&out, &rr, name, strlen(name), &sa.sin_addr, 4) > 0)
            reply.answer_count++;
    }
    if (vn_dns_insert_header(&out, 0, &reply) != 0)
        vn_send_dns_message(nc, out.buf, out.len);
    mbuf_free(&out);
}

void ev_handler(vn_connection *nc, int ev, void *ev_data)
{
    if (ev == VN_DNS_MESSAGE)
        answer(nc, static_cast<vn_dns_message *>(ev_data));
}

int usage(const char *prog)
{
    fprintf(stderr, "usage: %s [-p ADDRESS] [-f HOSTS_FILE] [-t TTL] [-v LEVEL]\n", prog);
    return 2;
}

vn_connection *listen_on(vn_mgr *mgr, const std::string &address, const char **err)
{
    vn_bind_opts bo{};
    bo.error_string = err;
    vn_connection *nc = vn_bind_opt(mgr, address.c_str(), ev_handler, bo);
    if (nc != nullptr)
        vn_set_protocol_dns(nc);
    return nc;
}

// A UDP and a TCP listener on the same port. With port 0 the system picks the UDP port, whose
// TCP twin may be taken; then another one is tried.
bool listen_both(vn_mgr *mgr, const char *port, vn_connection **udp, const char *prog)
{
    const std::string text = port;
    const bool any_port =
        text == "0" || (text.size() > 2 && text.compare(text.size() - 2, 2, ":0") == 0);
    const char *err = "failed to open listener";
    std::string address = "udp://" + text;
    errno = 0;
    for (int attempt = 0; attempt < (any_port ? 20 : 1); attempt++) {
        if ((*udp = listen_on(mgr, address, &err)) == nullptr)
            break;
        char bound[32];
        vn_sock_addr_to_str(&(*udp)->sa, bound, sizeof(bound),
                            VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT);
        address = bound;
        if (listen_on(mgr, bound, &err) != nullptr)
            return true;
        vn_close_conn(*udp);
        address = "udp://" + text;
    }
    fprintf(stderr, "%s: cannot listen on %s: %s\n", prog, address.c_str(),
            example::listen_failure(err, errno).c_str());
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *port = "5353";
    int opt;
    while ((opt = getopt(argc, argv, "p:f:t:v:")) != -1) {
        switch (opt) {
        case 'p':
            port = optarg;
            break;
        case 'f':
            s_hosts = optarg;
            break;
        case 't': {
            long ttl = 0;
            if (!example::number_arg(argv[0], 't', optarg, 0, 2147483647,
                                     "a time to live in seconds", &ttl))
                return 2;
            s_ttl = static_cast<int>(ttl);
            break;
        }
        case 'v': {
            long level = 0;
            if (!example::number_arg(argv[0], 'v', optarg, -1, 4, "a log level", &level))
                return 2;
            kt_log_set_level(static_cast<int>(level));
            break;
        }
        default:
            return usage(argv[0]);
        }
    }
    if (optind != argc)
        return usage(argv[0]);
    // The file is read again for every question; one that cannot be read now would make
    // every answer "no such name".
    FILE *hosts = fopen(s_hosts, "r");
    if (hosts == nullptr) {
        fprintf(stderr, "%s: cannot read the hosts file %s: %s\n", argv[0], s_hosts,
                strerror(errno));
        return 2;
    }
    fclose(hosts);

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    vn_connection *udp = nullptr;
    if (!listen_both(&mgr, port, &udp, argv[0])) {
        vn_mgr_free(&mgr);
        return 1;
    }
    printf("DNS on port %u\n", ntohs(udp->sa.sin_port));
    while (s_stop == 0)
        vn_mgr_poll(&mgr, 200);
    vn_mgr_free(&mgr);
    return 0;
}
