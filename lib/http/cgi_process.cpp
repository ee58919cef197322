// Starting a CGI script: a child process with the socket as standard input and output, no
// other descriptor of the server, default signal handling, and the prepared environment.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/cgi.hpp"

namespace
{

// Closes every descriptor from 3 up: the child must not hold the server's other sockets (a
// client connection held open by a script would never see its end) or files.
void close_from_3()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1 << 20)
        max = 1 << 20;
    for (long fd = 3; fd < max; fd++)
        close(static_cast<int>(fd));
}

// The child side; never returns.
[[noreturn]] void run_child(const char *interpreter, const char *program, char *const *env_vars,
                            const char *dir, int sock)
{
    // A new process group, so that a script that outlives its time can be stopped together
    // with whatever it started.
    setpgid(0, 0);
    if (chdir(dir) != 0) {
        // Ignored: running the program normally fails next and reports why.
    }
    if (sock <= 1) {
        int high = fcntl(sock, F_DUPFD, 3);
        sock = high >= 0 ? high : sock;
    }
    dup2(sock, 0);
    dup2(sock, 1);
    close_from_3();

    // The server ignores SIGPIPE and SIGCHLD; a script expects the defaults (a write to a
    // client that left ends it) and no blocked signals.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    sigaction(SIGPIPE, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // A program name that starts with '-' would be read as an option by the interpreter.
    char dotted[4096];
    const char *arg = program;
    if (program[0] == '-') {
        snprintf(dotted, sizeof(dotted), "./%s", program);
        arg = dotted;
    }
    if (interpreter != nullptr) {
        char *const argv[] = {const_cast<char *>(interpreter), const_cast<char *>(arg), nullptr};
        execve(interpreter, argv, env_vars);
    } else {
        char *const argv[] = {const_cast<char *>(arg), nullptr};
        execve(arg, argv, env_vars);
    }
    int err = errno;
    char msg[500];
    int n = snprintf(msg, sizeof(msg), "Status: 500\r\n\r\n500 Server Error: %s%s%s: %s",
                     interpreter != nullptr ? interpreter : "", interpreter != nullptr ? " " : "",
                     program, strerror(err));
    if (n > static_cast<int>(sizeof(msg)) - 1)
        n = static_cast<int>(sizeof(msg)) - 1;
    if (n > 0 && write(1, msg, static_cast<size_t>(n)) < 0) {
        // Nothing more can be reported.
    }
    _exit(1);
}

} // namespace

int vn_start_process(const char *interpreter, const char *program, char *const *env_vars,
                     const char *dir, int sock)
{
    pid_t pid = fork();
    if (pid == 0)
        run_child(interpreter, program, env_vars, dir, sock);
    if (pid < 0)
        return 0;
    setpgid(pid, pid); // also here: the group exists before the parent could signal it
    return static_cast<int>(pid);
}
