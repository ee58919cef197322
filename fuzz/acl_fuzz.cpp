// Addresses and access lists: any text is read as an address or a list without harm; a list
// written from entries (sign, network, prefix length) gives the verdict a direct reading of
// those entries gives (the last entry that matches wins, a non-empty list denies by default),
// and an address written as "a.b.c.d:port" reads back as that address and port.
//
// Input layout: the whole input is also read as text; from its bytes, the address to check
// (4 bytes), a port (2 bytes), then entries of 6 bytes: sign, four octets, prefix length
// (values above 32 leave the prefix out).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/net.hpp"
#include "fuzz_check.hpp"

namespace
{

struct entry {
    bool allow;
    uint32_t net;
    int prefix; // 0 to 32
};

// The verdict straight from the entries: 1 allowed, 0 denied.
int reference_verdict(const entry *entries, size_t count, uint32_t ip)
{
    int verdict = count == 0 ? 1 : 0;
    for (size_t i = 0; i < count; i++) {
        uint32_t mask = entries[i].prefix == 0 ? 0 : ~0u << (32 - entries[i].prefix);
        if ((ip & mask) == entries[i].net)
            verdict = entries[i].allow ? 1 : 0;
    }
    return verdict;
}

void read_as_text(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    int v = vn_check_ip_acl(text.c_str(), 0x7f000001u);
    FUZZ_CHECK(v >= -1 && v <= 1);
    socket_address sa;
    int proto = 0;
    char host[64];
    int n = vn_parse_address(text.c_str(), &sa, &proto, host, sizeof(host));
    FUZZ_CHECK(n >= -1 && n <= static_cast<int>(text.size()));
    if (n >= 0)
        FUZZ_CHECK(proto == VN_SOCK_STREAM || proto == VN_SOCK_DGRAM);
    if (n == 0)
        FUZZ_CHECK(strlen(host) < sizeof(host));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    read_as_text(data, size);
    if (size < 6)
        return 0;
    uint32_t ip = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                  static_cast<uint32_t>(data[2]) << 8 | data[3];
    // Ports run to 65534: 65535 is refused with the larger numbers.
    uint16_t port = static_cast<uint16_t>((data[4] << 8 | data[5]) % 65535);

    entry entries[16];
    size_t count = 0;
    std::string acl;
    for (size_t off = 6; off + 6 <= size && count < 16; off += 6, count++) {
        const uint8_t *e = data + off;
        entry &x = entries[count];
        x.allow = (e[0] & 1) != 0;
        x.net = static_cast<uint32_t>(e[1]) << 24 | static_cast<uint32_t>(e[2]) << 16 |
                static_cast<uint32_t>(e[3]) << 8 | e[4];
        x.prefix = e[5] <= 32 ? e[5] : 32;
        char text[40];
        if (e[5] <= 32)
            snprintf(text, sizeof(text), "%c%u.%u.%u.%u/%u", x.allow ? '+' : '-', e[1], e[2], e[3],
                     e[4], e[5]);
        else
            snprintf(text, sizeof(text), "%c%u.%u.%u.%u", x.allow ? '+' : '-', e[1], e[2], e[3],
                     e[4]);
        if (!acl.empty())
            acl += ',';
        acl += text;
    }
    FUZZ_CHECK(vn_check_ip_acl(acl.c_str(), ip) == reference_verdict(entries, count, ip));

    char text[32];
    snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", data[0], data[1], data[2], data[3], port);
    socket_address sa;
    int proto = 0;
    char host[64];
    int n = vn_parse_address(text, &sa, &proto, host, sizeof(host));
    FUZZ_CHECK(n == static_cast<int>(strlen(text)) && proto == VN_SOCK_STREAM);
    FUZZ_CHECK(ntohl(sa.sin_addr.s_addr) == ip && ntohs(sa.sin_port) == port);
    return 0;
}
