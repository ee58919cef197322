// A static file server over any directory.
//
//   example_http_server [-d DIR] [-p PORT] [-l yes|no] [-r REALM [-P PASSWORDS_FILE]]
//                       [-H HIDDEN_GLOB] [-R RULES] [-i select|epoll] [-v LEVEL]
//
//   -d  document root (default ".")
//   -p  listening address: "8000", "127.0.0.1:8000", or 0 for any free port
//   -l  directory listings, "yes" (default) or "no"
//   -r  authentication realm: every folder holding a ".htpasswd" file is protected by it
//       (Digest authentication; lines "user:realm:HA1", as written by htdigest); with -P,
//       that passwords file protects the whole tree
//   -H  glob of names that are never served or listed
//   -R  rewrite rules, a comma list of PREFIX=DIR or PREFIX=http://HOST:PORT[/PATH]; the
//       second form passes those requests to that server (a reverse proxy)
//   -i  the network interface: "select" (the library's default) or "epoll" (Linux; no
//       limit of 1024 descriptors)
//   -v  log level (0 errors only, 3 debug, 4 every event)
//
// Files ending in .cgi run as CGI scripts and .shtml pages are processed for server-side
// includes; examples/http_server/ holds one of each (see the README). A "<!--#call time -->"
// directive prints the server's time.
//
// Prints "Serving DIR on port N" once listening, and stops cleanly on SIGINT or SIGTERM.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <vornet/core/conn.hpp>
#include <vornet/core/iface.hpp>
#include <vornet/core/mgr.hpp>
#include <vornet/core/net.hpp>
#include <vornet/http/handler.hpp>
#include <vornet/http/parse.hpp>
#include <vornet/http/serve.hpp>
#include <vornet/util/log.hpp>

#include "args.hpp"

namespace
{

vn_serve_http_opts s_opts;
volatile sig_atomic_t s_stop = 0;

void on_signal(int)
{
    s_stop = 1;
}

void ev_handler(vn_connection *nc, int ev, void *ev_data)
{
    if (ev == VN_EV_ACCEPT) {
        // The last piece of a keep-alive answer should leave at once, not wait for the ACK
        // of the bytes before it.
        int one = 1;
        setsockopt(nc->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    } else if (ev == VN_EV_HTTP_REQUEST) {
        vn_serve_http(nc, static_cast<http_message *>(ev_data), s_opts);
    } else if (ev == VN_EV_SSI_CALL && strcmp(static_cast<const char *>(ev_data), "time") == 0) {
        // <!--#call time --> in an .shtml page: what is queued here lands at its place.
        time_t now = time(nullptr);
        char text[64];
        strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", gmtime(&now));
        vn_printf(nc, "%s", text);
    }
}

int usage(const char *prog)
{
    fprintf(stderr,
            "usage: %s [-d DIR] [-p PORT] [-l yes|no] [-r REALM [-P PASSWORDS_FILE]] "
            "[-H HIDDEN_GLOB] [-R RULES] [-i select|epoll] [-v LEVEL]\n",
            prog);
    return 2;
}

// Why an "http://HOST[:PORT][/PATH]" target cannot be used, or nullptr.
const char *upstream_problem(const std::string &url)
{
    std::string rest = url.substr(strlen("http://"));
    for (char c : rest)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return "the URL holds a space or a control character";
    std::string authority = rest.substr(0, rest.find('/'));
    size_t colon = authority.find(':');
    if (authority.substr(0, colon).empty())
        return "the URL has no host";
    if (colon != std::string::npos) {
        std::string port = authority.substr(colon + 1);
        char *end = nullptr;
        long n = port.empty() ? 0 : strtol(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || n < 1 || n > 65535)
            return "the port is not a number from 1 to 65535";
    }
    return nullptr;
}

// Checks every rule of -R: "PREFIX=FOLDER" (the folder must exist) or
// "PREFIX=http://HOST[:PORT][/PATH]" (a reverse proxy), and "%PORT=URL" (a port redirect).
bool rules_ok(const char *prog, const char *rules)
{
    std::string all = rules;
    for (size_t at = 0; at <= all.size();) {
        size_t comma = all.find(',', at);
        std::string rule =
            all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? all.size() + 1 : comma + 1;
        size_t eq = rule.find('=');
        std::string key = rule.substr(0, eq),
                    target = eq == std::string::npos ? "" : rule.substr(eq + 1);
        std::string problem;
        if (eq == std::string::npos || key.empty() || target.empty()) {
            problem = "a rule is PREFIX=FOLDER or PREFIX=http://HOST[:PORT][/PATH]";
        } else if (target.compare(0, 8, "https://") == 0) {
            problem = "https upstreams need TLS, which this server does not have";
        } else if (target.compare(0, 7, "http://") == 0) {
            const char *p = upstream_problem(target);
            if (p != nullptr)
                problem = p;
        } else if (key[0] != '%') {
            struct stat st;
            if (stat(target.c_str(), &st) != 0)
                problem = target + ": " + strerror(errno);
        }
        if (!problem.empty()) {
            fprintf(stderr, "%s: -R \"%s\": %s\n", prog, rule.c_str(), problem.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *port = "8000";
    const vn_iface_vtable *iface = &vn_default_iface_vtable;
    s_opts.document_root = ".";
    s_opts.directory_listing = "yes";
    int opt;
    while ((opt = getopt(argc, argv, "d:p:l:r:P:H:R:i:v:")) != -1) {
        switch (opt) {
        case 'd':
            s_opts.document_root = optarg;
            break;
        case 'p':
            port = optarg;
            break;
        case 'l':
            s_opts.directory_listing = optarg;
            break;
        case 'r':
            s_opts.auth_realm = optarg;
            break;
        case 'P':
            s_opts.global_passwords_file = optarg;
            break;
        case 'H':
            s_opts.hidden_file_pattern = optarg;
            break;
        case 'R':
            s_opts.rewrites = optarg;
            break;
        case 'i':
            iface = vn_iface_vtable_by_name(optarg);
            if (iface == nullptr || iface == &vn_null_iface_vtable) {
                fprintf(stderr, "%s: -i %s: %s; choose select or epoll\n", argv[0], optarg,
                        iface == nullptr ? "no such network interface" : "it does no networking");
                return 2;
            }
            break;
        case 'v': {
            long level = 0;
            if (!example::number_arg(argv[0], 'v', optarg, -1, 4, "a log level", &level))
                return 2;
            kt_log_set_level(static_cast<int>(level));
            break;
        }
        default:
            return usage(argv[0]);
        }
    }
    if (optind != argc)
        return usage(argv[0]);
    if (s_opts.document_root[0] == '\0') {
        fprintf(stderr, "%s: the document root must not be empty\n", argv[0]);
        return 2;
    }
    struct stat root;
    if (stat(s_opts.document_root, &root) != 0) {
        fprintf(stderr, "%s: cannot serve %s: %s\n", argv[0], s_opts.document_root,
                strerror(errno));
        return 2;
    }
    if (!S_ISDIR(root.st_mode)) {
        fprintf(stderr, "%s: cannot serve %s: it is not a folder\n", argv[0], s_opts.document_root);
        return 2;
    }
    if (strcmp(s_opts.directory_listing, "yes") != 0 &&
        strcmp(s_opts.directory_listing, "no") != 0) {
        fprintf(stderr, "%s: -l takes yes or no, not \"%s\"\n", argv[0], s_opts.directory_listing);
        return 2;
    }
    if (s_opts.rewrites != nullptr && !rules_ok(argv[0], s_opts.rewrites))
        return 2;
    if (s_opts.global_passwords_file != nullptr && s_opts.auth_realm == nullptr) {
        fprintf(stderr, "%s: -P needs -r REALM, the realm its lines name\n", argv[0]);
        return 2;
    }
    if (s_opts.global_passwords_file != nullptr) {
        // Every request would be refused: say so now rather than answer 401 to everyone.
        FILE *pw = fopen(s_opts.global_passwords_file, "r");
        if (pw == nullptr) {
            fprintf(stderr, "%s: cannot read the passwords file %s: %s\n", argv[0],
                    s_opts.global_passwords_file, strerror(errno));
            return 2;
        }
        fclose(pw);
    }

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // A file server moves large amounts one way: large steps mean few system calls per
    // file, and sendfile() spares copying file bytes through the send buffer. Files asked for
    // again stay open (checked once per loop turn), which spares open(), fstat() and close()
    // per request.
    const vn_iface_vtable *tables[1] = {iface};
    vn_mgr mgr;
    vn_mgr_init_opts mo{};
    mo.send_step = 64 * 1024;
    mo.file_step = 64 * 1024;
    mo.file_sendfile = 1;
    mo.file_cache_entries = 256;
    mo.num_ifaces = 1;
    mo.ifaces = tables;
    vn_mgr_init_opt(&mgr, nullptr, mo);
    const char *err = nullptr;
    vn_bind_opts bo{};
    bo.error_string = &err;
    errno = 0;
    vn_connection *listener = vn_bind_opt(&mgr, port, ev_handler, bo);
    if (listener == nullptr) {
        fprintf(stderr, "%s: cannot listen on %s: %s\n", argv[0], port,
                example::listen_failure(err, errno).c_str());
        vn_mgr_free(&mgr);
        return 1;
    }
    vn_set_protocol_http_websocket(listener);

    char bound[32];
    vn_conn_addr_to_str(listener, bound, sizeof(bound), VN_SOCK_STRINGIFY_PORT);
    printf("Serving %s on port %s\n", s_opts.document_root, bound);
    while (s_stop == 0)
        vn_mgr_poll(&mgr, 200);
    vn_mgr_free(&mgr);
    return 0;
}
