// What the socket interfaces (select() and epoll) share about a connection beyond its record:
// the state kept in mgr_data, and the rules for which descriptors a poll waits for. Not part
// of the public interface.
#pragma once

#include <cstdlib>

#include "core/mgr.hpp"
#include "core/send_queue.hpp"

// A listener that cannot accept for lack of descriptors or memory is not watched for this
// long, instead of waking every poll for a connection it cannot take.
inline constexpr double kAcceptBackoffSecs = 0.1;

// Kept in mgr_data, made when first needed and freed with the socket.
struct sock_state {
    double accept_resume_at; // a TCP listener's accepts are paused until then
    bool peer_closed;        // a read has seen the peer's end of stream
};

inline sock_state *state_of(vn_connection *nc)
{
    if (nc->mgr_data == nullptr)
        nc->mgr_data = calloc(1, sizeof(sock_state));
    return static_cast<sock_state *>(nc->mgr_data);
}

inline const sock_state *find_state(const vn_connection *nc)
{
    return static_cast<const sock_state *>(nc->mgr_data);
}

inline void free_state(vn_connection *nc)
{
    free(nc->mgr_data);
    nc->mgr_data = nullptr;
}

inline bool is_udp_peer(const vn_connection *nc)
{
    return (nc->flags & VN_F_UDP) && nc->listener != nullptr;
}

inline bool is_tcp_listener(const vn_connection *nc)
{
    return (nc->flags & VN_F_LISTENING) && !(nc->flags & VN_F_UDP);
}

// After the peer's end of stream nothing more can be read, yet the socket stays readable:
// watching it while queued bytes drain would make every wait return at once.
inline bool read_side_done(const vn_connection *nc)
{
    const sock_state *st = find_state(nc);
    return st != nullptr && st->peer_closed;
}

// The end of a listener's accept pause when it is paused at `now`, else 0.
inline double accept_pause_end(const vn_connection *nc, double now)
{
    const sock_state *st = find_state(nc);
    return st != nullptr && now < st->accept_resume_at ? st->accept_resume_at : 0;
}

// What a poll waits for on a connection's socket.
struct sock_interest {
    bool read;        // readable (or, for a listener, a connection to accept)
    bool write;       // writable, and exceptional conditions
    double resume_at; // a paused listener's end of pause, 0 when none
};

// Read: while the receive buffer is below its limit, except for UDP peers (their listener
// reads their datagrams), sockets whose peer has ended its stream and paused listeners.
// Write: while a connect is in progress or bytes are queued (in the send buffer or as pieces).
inline sock_interest interest_of(const vn_connection *nc, double now)
{
    sock_interest in{};
    if (nc->recv_mbuf.len < nc->recv_mbuf_limit && !is_udp_peer(nc) && !read_side_done(nc)) {
        double resume = is_tcp_listener(nc) ? accept_pause_end(nc, now) : 0;
        if (resume > 0)
            in.resume_at = resume;
        else
            in.read = true;
    }
    in.write = (nc->flags & VN_F_CONNECTING) || queued_bytes(nc) > 0;
    return in;
}

// A connection that the next vn_if_poll will close: the wait must not delay it.
inline bool close_is_due(const vn_connection *nc)
{
    return (nc->flags & VN_F_CLOSE_IMMEDIATELY) ||
           ((nc->flags & VN_F_SEND_AND_CLOSE) && queued_bytes(nc) == 0);
}

// The wait of a poll: cut to one millisecond past `wake` (the earliest timer or end of an
// accept pause, 0 when none), to nothing when a close is due, never negative.
int vn_poll_timeout(double wake, bool close_due, int timeout_ms);

// Whether a socket number at or above FD_SETSIZE can be served by the listener's interface:
// select() cannot watch such descriptors, other interfaces can.
bool vn_iface_takes_high_fds(const vn_iface *iface);
