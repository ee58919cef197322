// The system's resolver configuration: names from the hosts file and the name server from
// resolv.conf, both read line by line with fixed buffers and closed after each use.
#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "dns/internal.hpp"
#include "dns/resolve.hpp"
#include "util/file.hpp"

namespace
{

// Longest word of a hosts line that can name a host; longer words are skipped, never cut,
// so that the start of a long word cannot match a short name.
constexpr size_t kMaxWord = 255;

// Reads one line into line. A longer line is read to its end and its rest dropped, so the
// rest is never taken for a line of its own.
template <size_t N> bool read_line(FILE *fp, char (&line)[N])
{
    if (fgets(line, N, fp) == nullptr)
        return false;
    if (strchr(line, '\n') == nullptr) {
        int ch;
        while ((ch = fgetc(fp)) != EOF && ch != '\n') {
        }
    }
    return true;
}

// The next white-space separated word at or after *pos; an empty word at the end.
const char *next_word(char **pos, size_t *len)
{
    char *p = *pos;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
        p++;
    char *start = p;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
        p++;
    *len = static_cast<size_t>(p - start);
    *pos = p;
    return start;
}

// A dotted IPv4 address that makes up the whole word (each part 0 to 255).
bool parse_ipv4_word(const char *word, size_t len, in_addr *addr)
{
    char text[INET_ADDRSTRLEN];
    if (len == 0 || len >= sizeof(text))
        return false;
    memcpy(text, word, len);
    text[len] = '\0';
    return inet_pton(AF_INET, text, addr) == 1;
}

} // namespace

const char *hosts_file_path = "/etc/hosts";
const char *resolv_conf_path = "/etc/resolv.conf";

int vn_resolve_from_hosts_path(const char *path, const char *name, socket_address *addr)
{
    if (name == nullptr || *name == '\0')
        return -1;
    FILE *fp = vn_fopen(path, "r");
    if (fp == nullptr)
        return -1;
    char line[1024];
    while (read_line(fp, line)) {
        if (char *comment = strchr(line, '#'))
            *comment = '\0';
        char *pos = line;
        size_t len;
        const char *word = next_word(&pos, &len);
        in_addr ip;
        if (!parse_ipv4_word(word, len, &ip))
            continue; // not an IPv4 line
        // Every word after the address names the host: canonical name and aliases alike.
        while (*(word = next_word(&pos, &len)) != '\0') {
            if (len > kMaxWord)
                continue;
            char text[kMaxWord + 1];
            memcpy(text, word, len);
            text[len] = '\0';
            if (dns_same_name(text, name)) {
                addr->sin_addr = ip;
                fclose(fp);
                return 0;
            }
        }
    }
    fclose(fp);
    return -1;
}

int vn_resolve_from_hosts_file(const char *name, socket_address *addr)
{
    return vn_resolve_from_hosts_path(hosts_file_path, name, addr);
}

int vn_get_ip_address_of_nameserver(char *buf, size_t size)
{
    FILE *fp = vn_fopen(resolv_conf_path, "r");
    if (fp == nullptr)
        return -1;
    int rc = -1;
    char line[512];
    while (rc != 0 && read_line(fp, line)) {
        // The keyword starts the line; white space separates it from the address.
        static constexpr char kKeyword[] = "nameserver";
        constexpr size_t kw = sizeof(kKeyword) - 1;
        if (strncmp(line, kKeyword, kw) != 0 || !isspace(static_cast<unsigned char>(line[kw])))
            continue;
        char *pos = line + kw;
        size_t len;
        const char *word = next_word(&pos, &len);
        in_addr ip;
        if (!parse_ipv4_word(word, len, &ip))
            continue; // IPv6 and other forms
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &ip, text, sizeof(text)) != nullptr && strlen(text) < size) {
            memcpy(buf, text, strlen(text) + 1);
            rc = 0;
        } else {
            break; // the caller's buffer cannot hold it: never hand out a cut address
        }
    }
    fclose(fp);
    return rc;
}
