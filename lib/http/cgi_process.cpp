// Starting a CGI script: a child process with the socket as standard input and output, no
// other descriptor of the server, default signal handling, a process group of its own, and the
// prepared environment, executed without a shell.
//
// The child is started with posix_spawn() where the C library can apply all of these rules
// itself (glibc 2.34 and later): it starts the child without copying the server's page tables
// (a fork() of a server with much memory copies a lot of them, once per request), and the
// server waits only until the child has executed the program. Where it cannot, or when the
// program cannot be executed (the child must then report why on its output), fork() runs the
// same steps by hand.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

// A program name that starts with '-' would be read as an option by the interpreter.
const char *program_argument(const char *program, char *buf, size_t len)
{
    if (program[0] != '-')
        return program;
    snprintf(buf, len, "./%s", program);
    return buf;
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define VN_CGI_POSIX_SPAWN 1

// The child by posix_spawn(): the same rules as run_child, applied by the C library. Returns
// the child's process id, or 0 when it did not start (its program could not be executed, the
// working directory not entered, or no process created).
pid_t spawn_child(const char *interpreter, const char *program, char *const *env_vars,
                  const char *dir, int sock)
{
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0)
        return 0;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return 0;
    }
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    // A descriptor duplicated onto itself loses its close-on-exec flag, so a socket that is
    // already 0 or 1 survives too.
    bool ready = posix_spawn_file_actions_addchdir_np(&fa, dir) == 0 &&
                 posix_spawn_file_actions_adddup2(&fa, sock, 0) == 0 &&
                 posix_spawn_file_actions_adddup2(&fa, sock, 1) == 0 &&
                 posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0 &&
                 posix_spawnattr_setpgroup(&attr, 0) == 0 &&
                 posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
                 posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                 posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                     POSIX_SPAWN_SETSIGMASK) == 0;
    pid_t pid = 0;
    if (ready) {
        char dotted[4096];
        const char *arg = program_argument(program, dotted, sizeof(dotted));
        char *const with_interpreter[] = {const_cast<char *>(interpreter), const_cast<char *>(arg),
                                          nullptr};
        char *const alone[] = {const_cast<char *>(arg), nullptr};
        const char *path = interpreter != nullptr ? interpreter : arg;
        if (posix_spawn(&pid, path, &fa, &attr, interpreter != nullptr ? with_interpreter : alone,
                        env_vars) != 0)
            pid = 0;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}
#endif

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

    char dotted[4096];
    const char *arg = program_argument(program, dotted, sizeof(dotted));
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
#ifdef VN_CGI_POSIX_SPAWN
    if (pid_t spawned = spawn_child(interpreter, program, env_vars, dir, sock); spawned > 0)
        return static_cast<int>(spawned);
        // It did not start: a child of fork() tries the same, and tells the client why it could
        // not (or there is no process to be had, and fork() finds the same).
#endif
    pid_t pid = fork();
    if (pid == 0)
        run_child(interpreter, program, env_vars, dir, sock);
    if (pid < 0)
        return 0;
    setpgid(pid, pid); // also here: the group exists before the parent could signal it
    return static_cast<int>(pid);
}
