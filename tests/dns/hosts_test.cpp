// The hosts file: which lines and words name a host, and what a lookup leaves alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>
#include <string>

#include "dns/resolve.hpp"
#include "support/hosts_file.hpp"

namespace
{

TEST_F(HostsFile, Lookups)
{
    struct Case {
        std::string name;
        const char *addr; // null: not found
    } cases[] = {
        {"alpha", "10.1.2.3"},
        {"beta.example", "10.1.2.3"},
        {"gamma", "10.1.2.3"},
        {"loopname", "127.0.0.1"},
        {"delta", "192.168.7.8"},
        {"delta.", "192.168.7.8"}, // a final '.' names the same host
        {"epsilon", nullptr},      // '#' starts a comment
        {"indented", "10.5.5.5"},
        {"zeta", "10.8.8.8"},
        {"short", nullptr},     // fewer than four numbers
        {"commented", nullptr}, // the line begins with '#'
        {"tailname", nullptr},  // the rest of an over-long line is not a line of its own
        {std::string(300, 'w'), nullptr},
        {std::string(255, 'w'), nullptr}, // a long word is skipped, not cut
        {"ALPHA", "10.1.2.3"},            // letters compare without case
        {"Beta.EXAMPLE", "10.1.2.3"},
        {"spill", nullptr}, // not an IPv4 address
        {"glued", nullptr},
        {"10.9.8.7x", nullptr},
        {"alph", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        socket_address sa{};
        sa.sin_port = htons(4242);
        int rc = vn_resolve_from_hosts_file(c.name.c_str(), &sa);
        if (c.addr == nullptr) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(dotted(sa), c.addr);
        EXPECT_EQ(ntohs(sa.sin_port), 4242); // the port is left alone
    }
}

TEST_F(HostsFile, MissingFileFindsNothing)
{
    std::filesystem::remove(path);
    socket_address sa{};
    EXPECT_EQ(vn_resolve_from_hosts_file("alpha", &sa), -1);
}

} // namespace
