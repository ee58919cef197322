// CGI/1.1 scripts: a script runs as a child process joined to the server by a stream socket
// pair; it reads the request body on its standard input and its output becomes the response.
#pragma once

#include <cstddef>

#include "../core/mgr.hpp"
#include "../util/str.hpp"
#include "parse.hpp"

struct vn_serve_http_opts;

// Bytes of variable text and variable slots of an environment block.
constexpr int VN_CGI_ENV_SIZE = 8192;
constexpr int VN_CGI_ENV_VARS = 64;
// Variables a block stores at most (the slot after the last one holds the null pointer).
constexpr int VN_CGI_MAX_VARS = 62;

// The environment of one script, built on the stack without heap allocation: each variable is
// "NAME=value" and a NUL, packed into buf; vars points at them and ends with a null pointer.
struct vn_cgi_env_block {
    vn_connection *conn; // the HTTP connection the block is built for
    char buf[VN_CGI_ENV_SIZE];
    char *vars[VN_CGI_ENV_VARS];
    int len;   // bytes of buf in use
    int nvars; // entries of vars in use
    // Where a variable did not fit (it was left out): VN_CGI_FULL_NONE, or the first part
    // of the block that lost one.
    int overflow;
};
enum : int {
    VN_CGI_FULL_NONE = 0,
    VN_CGI_FULL_REQUEST = 1, // a variable of the request line or the server's own
    VN_CGI_FULL_HEADERS = 2, // an HTTP_ variable
};

// Runs the script prog for the request; path_info (may be null) is the URI after its name.
// A request whose variables do not all fit in the block is refused instead: 414 when those of
// the request line (or the server's own) are too long, 431 when the headers are.
void vn_handle_cgi(vn_connection *nc, const char *prog, const vn_str *path_info, http_message *hm,
                   const vn_serve_http_opts *opts);

// Fills blk with the script's variables, then ends its list.
void vn_prepare_cgi_environment(vn_connection *nc, const char *prog, const vn_str *path_info,
                                const http_message *hm, const vn_serve_http_opts *opts,
                                vn_cgi_env_block *blk);
// Formats one variable into the free part of the block; it is kept when it fits (two bytes
// stay in reserve) and fewer than VN_CGI_MAX_VARS are stored. Returns where it was formatted,
// kept or not.
char *vn_addenv(vn_cgi_env_block *blk, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Adds "name=value" when the server's own environment has name.
void vn_addenv2(vn_cgi_env_block *blk, const char *name);

// Starts program (a name in dir, run by interpreter when that is not null) with the null-ended
// environment env_vars in working directory dir, its standard input and output on sock.
// Returns the child's process id, or 0 when no child could be created.
int vn_start_process(const char *interpreter, const char *program, char *const *env_vars,
                     const char *dir, int sock);

// Event handler of the connection that reads a script's output.
void vn_cgi_ev_handler(vn_connection *cgi_conn, int ev, void *ev_data);

// Detaches the script connection held in *slot (it closes at its next poll) and clears *slot.
// The script is not signalled: it finds its output closed, and its time-out still ends it if
// it goes on without output.
void vn_http_free_proto_data_cgi(vn_connection **slot);

// Ends the scripts whose time-out passed after their connection was gone (see
// vn_cgi_set_timeout). The HTTP handler calls it on every poll of a listener.
void vn_cgi_tick(double now);

// Called by the HTTP handler for every event of an HTTP connection whose script runs: moves
// held output on as the client drains it.
void vn_cgi_on_http_event(vn_connection *nc, int ev);

// Seconds a script may go without output while the client is not holding it up (default 60),
// whether or not its client is still there; then the response ends and the script's process
// group is sent SIGTERM, and SIGKILL when it is still there after the grace period (default
// 5 seconds). 0 or less: no limit. A script whose client leaves is not signalled: it finds its
// input and output closed, and the time-out still ends it if it goes on without output.
void vn_cgi_set_timeout(double seconds);
void vn_cgi_set_kill_grace(double seconds);

// How a script's header block reads (vn_cgi_read_head).
struct vn_cgi_head {
    int block_len;    // bytes of the header block with its blank line; 0: incomplete; -1: bad
    int status;       // status code of the response
    char line[128];   // the status line to send, with its CRLF (when block_len > 0)
    int has_location; // the block has a Location header
    int has_date;     // the block has a Date header of its own
};

// Reads the header block at the start of a script's output (len bytes): the status line comes
// from Location (302), else a valid Status header, else 200.
vn_cgi_head vn_cgi_read_head(const char *buf, size_t len);
