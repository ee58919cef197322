// Name resolution: the hosts file.
#include "dns/resolve.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "dns/internal.hpp"
#include "util/file.hpp"

namespace
{

// Longest word of a hosts line that can name a host; longer words are skipped, never cut,
// so that the tail of a long word cannot match a short name.
constexpr size_t kMaxWord = 255;

// Reads one line of at most 1023 characters into line. A longer line is read to its end and
// its rest dropped, so the rest is never taken for a line of its own.
bool read_line(FILE *fp, char (&line)[1024])
{
    if (fgets(line, sizeof(line), fp) == nullptr)
        return false;
    if (strchr(line, '\n') == nullptr) {
        int ch;
        while ((ch = fgetc(fp)) != EOF && ch != '\n') {
        }
    }
    return true;
}

bool line_names(std::string_view rest, std::string_view name)
{
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && isspace((unsigned char)rest[i]))
            i++;
        size_t start = i;
        while (i < rest.size() && !isspace((unsigned char)rest[i]))
            i++;
        std::string_view word = rest.substr(start, i - start);
        if (!word.empty() && word.size() <= kMaxWord && word == name)
            return true;
    }
    return false;
}

} // namespace

int resolve_from_hosts_path(const char *path, const char *name, socket_address *addr)
{
    if (name == nullptr || *name == '\0')
        return -1;
    FILE *fp = vn_fopen(path, "r");
    if (fp == nullptr)
        return -1;
    char line[1024];
    while (read_line(fp, line)) {
        if (line[0] == '#')
            continue;
        unsigned int a, b, c, d;
        int len = 0;
        if (sscanf(line, "%u.%u.%u.%u%n", &a, &b, &c, &d, &len) != 4)
            continue;
        if (line_names(std::string_view(line + len), name)) {
            addr->sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
            fclose(fp);
            return 0;
        }
    }
    fclose(fp);
    return -1;
}

const char *hosts_file_path = "/etc/hosts";

int vn_resolve_from_hosts_file(const char *name, socket_address *addr)
{
    return resolve_from_hosts_path(hosts_file_path, name, addr);
}
