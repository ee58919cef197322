// Open descriptors of the test process: how many there are, and a shortage of them.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <vector>

namespace peers
{

// The descriptors open in this process (the listing's own one included).
inline size_t open_descriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

// Fills every free descriptor but `spare` under a lowered limit; the limit and the
// descriptors are given back at the end of the scope.
struct DescriptorShortage {
    struct rlimit saved {
    };
    std::vector<int> held;
    explicit DescriptorShortage(int spare)
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        int highest = 0;
        for (int fd = 0; fd < 4096; fd++)
            if (fcntl(fd, F_GETFD) != -1)
                highest = fd;
        struct rlimit low = saved;
        low.rlim_cur = (rlim_t)highest + 32;
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            held.push_back(fd);
        for (int i = 0; i < spare && !held.empty(); i++) {
            close(held.back());
            held.pop_back();
        }
    }
    ~DescriptorShortage()
    {
        for (int fd : held)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    DescriptorShortage(const DescriptorShortage &) = delete;
    DescriptorShortage &operator=(const DescriptorShortage &) = delete;
};

} // namespace peers
