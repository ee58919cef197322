// Traffic dump records: a header line per accept, connect, close and block of bytes, followed
// by a hex dump of the bytes.
#include "core/dump.hpp"

#include <cstdio>
#include <cstring>

#include "core/net.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace
{

const char *direction_mark(int ev)
{
    switch (ev) {
    case VN_EV_ACCEPT:
        return "<A";
    case VN_EV_CONNECT:
        return "C>";
    case VN_EV_RECV:
        return "<-";
    case VN_EV_SEND:
        return "->";
    case VN_EV_CLOSE:
        return "XX";
    default:
        return nullptr;
    }
}

} // namespace

void vn_hexdump_connection(vn_connection *nc, const char *path, const void *buf, int num_bytes,
                           int ev)
{
    const char *mark = direction_mark(ev);
    if (mark == nullptr || path == nullptr)
        return;
    FILE *fp;
    if (strcmp(path, "-") == 0)
        fp = stdout;
    else if (strcmp(path, "--") == 0)
        fp = stderr;
    else
        fp = vn_fopen(path, "a");
    if (fp == nullptr)
        return; // this record is lost; the next one tries again

    char local[60], remote[60];
    vn_conn_addr_to_str(nc, local, sizeof(local), VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT);
    vn_conn_addr_to_str(nc, remote, sizeof(remote),
                        VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT | VN_SOCK_STRINGIFY_REMOTE);
    fprintf(fp, "%lu %p %s %s %s %d\n", (unsigned long)vn_time(), (void *)nc, local, mark, remote,
            num_bytes);
    if (num_bytes > 0 && buf != nullptr)
        vn_hexdumpf(fp, buf, num_bytes);
    if (fp != stdout && fp != stderr)
        fclose(fp);
    else
        fflush(fp);
}
