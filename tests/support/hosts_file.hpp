// A hosts file of the test's own (tests of the hosts-file lookup and of the address parsing
// that uses it), and the address a lookup wrote as text, to compare with the file's entries.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dns/internal.hpp"

// Read instead of the system's while the fixture lives.
class HostsFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        path = std::filesystem::temp_directory_path() /
               ("vn_hosts_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::ofstream f(path);
        f << "# 10.9.9.9 commented\n"
          << "10.1.2.3 alpha beta.example gamma\n"
          << "10.4.5 short\n"
          << "127.0.0.1\tloopname\n"
          << "192.168.7.8 delta # epsilon\n"
          // 1023 characters, then more on the same line that looks like an entry of its own.
          << "10.0.0.1 " << std::string(1014, 'a') << " 10.6.6.6 tailname\n"
          << "10.7.7.7 " << std::string(300, 'w') << "\n"
          << "10.8.8.8 zeta\n"
          << "10.1.2.300 spill\n"
          << "10.9.8.7x glued\n"
          << "  10.5.5.5  indented#comment\n";
        f.close();
        saved = hosts_file_path;
        path_text = path.string();
        hosts_file_path = path_text.c_str();
    }
    void TearDown() override
    {
        hosts_file_path = saved;
        std::filesystem::remove(path);
    }
    std::filesystem::path path;
    std::string path_text;
    const char *saved = nullptr;
};

// The IPv4 address of sa in dotted form; empty if it cannot be written.
inline std::string dotted(const socket_address &sa)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof(buf));
    return buf;
}
