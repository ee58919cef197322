// The hosts-file reader: any file and any name are read without harm, and a file that starts
// with "a.b.c.d name" gives that address for the name, whatever lines follow it.
//
// Input layout: bytes 0-3 an address, then a name up to the first line feed, then the rest
// of a hosts file.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "dns/resolve.hpp"
#include "fuzz_check.hpp"

namespace
{

// One scratch file for every run, removed at exit.
struct scratch {
    std::string path;
    scratch()
    {
        std::error_code ec;
        std::string tmpl =
            (std::filesystem::temp_directory_path(ec) / "vn-hosts-fuzz-XXXXXX").string();
        int fd = ec ? -1 : mkstemp(tmpl.data());
        if (fd >= 0) {
            close(fd);
            path = tmpl;
        }
    }
    ~scratch()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
    bool write(const std::string &text) const
    {
        FILE *fp = fopen(path.c_str(), "wb");
        if (fp == nullptr)
            return false;
        bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
        return fclose(fp) == 0 && ok;
    }
};

// A word the reader takes as it is: letters and digits only, at least one.
std::string word_of(std::string_view in)
{
    std::string w;
    for (unsigned char ch : in.substr(0, 60))
        w += "abcdefghijklmnopqrstuvwxyz0123456789"[ch % 36];
    return w.empty() ? std::string("h") : w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static scratch file;
    if (size < 4 || file.path.empty())
        return 0;
    std::string_view in(reinterpret_cast<const char *>(data) + 4, size - 4);
    size_t eol = in.find('\n');
    std::string name(in.substr(0, eol));
    std::string rest(eol == std::string_view::npos ? "" : in.substr(eol + 1));

    socket_address sa{};
    if (file.write(rest) && name.find('\0') == std::string::npos) {
        int r = vn_resolve_from_hosts_path(file.path.c_str(), name.c_str(), &sa);
        FUZZ_CHECK(r == 0 || r == -1);
    }

    std::string w = word_of(name);
    char line[128];
    snprintf(line, sizeof(line), "%u.%u.%u.%u %s\n", data[0], data[1], data[2], data[3], w.c_str());
    if (!file.write(line + rest))
        return 0;
    sa = socket_address{};
    FUZZ_CHECK(vn_resolve_from_hosts_path(file.path.c_str(), w.c_str(), &sa) == 0);
    uint32_t want = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                    static_cast<uint32_t>(data[2]) << 8 | data[3];
    FUZZ_CHECK(ntohl(sa.sin_addr.s_addr) == want);
    return 0;
}
