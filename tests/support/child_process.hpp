// A peer program the test starts (the chat server, a node server): its first line of output
// tells where it listens. The program is stopped when the record goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace peers
{

// In a forked child: replaces the process with argv[0] (looked up on PATH unless it is a path),
// or ends it with 127 when that fails.
[[noreturn]] inline void exec_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

class ChildProcess
{
  public:
    // Runs argv[0] (a path) in dir with the extra environment entries "NAME=value".
    ChildProcess(const std::vector<std::string> &argv, const std::string &dir,
                 const std::vector<std::string> &env = {})
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            for (const std::string &e : env)
                putenv(const_cast<char *>(e.c_str()));
            exec_argv(argv);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~ChildProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The next line of output (without its LF), or "" after `secs` seconds without one.
    std::string line(int secs = 10)
    {
        std::string l;
        char ch;
        while (out_ >= 0) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, secs * 1000) != 1 || read(out_, &ch, 1) != 1)
                return "";
            if (ch == '\n')
                return l;
            l.push_back(ch);
        }
        return l;
    }

    // The last number in the first line: the port the program listens on, or 0.
    int port_from_first_line()
    {
        std::string l = line();
        size_t end = l.find_last_of("0123456789");
        if (end == std::string::npos)
            return 0;
        size_t start = l.find_last_not_of("0123456789", end);
        return std::atoi(l.substr(start + 1, end - start).c_str());
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

} // namespace peers
