// The select() and epoll interfaces meet the same traffic, step by step, and must answer it
// with the same events in the same order: accepts one per poll, echoes with their receive and
// send counts, a peer's end of stream, outgoing connects that succeed and that are refused,
// UDP peers, and the closes at the end.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "ifaces.hpp"
#include "loop_helpers.hpp"

using namespace looptest;

namespace
{

struct Recording {
    std::vector<std::string> lines;
    std::map<vn_connection *, int> ids; // connections by order of first sighting
    int next_id = 0;
};
Recording g;

std::string id_of(vn_connection *nc)
{
    auto it = g.ids.find(nc);
    if (it == g.ids.end())
        it = g.ids.emplace(nc, g.next_id++).first;
    return "c" + std::to_string(it->second);
}

void recorder(vn_connection *nc, int ev, void *ev_data)
{
    if (ev == VN_EV_POLL)
        return;
    std::string line = id_of(nc) + " ev=" + std::to_string(ev);
    if (ev == VN_EV_RECV || ev == VN_EV_SEND || ev == VN_EV_CONNECT)
        line += " " + std::to_string(*static_cast<int *>(ev_data));
    g.lines.push_back(line);
    if (ev == VN_EV_RECV)
        vn_forward(nc, nc);
    if (ev == VN_EV_CLOSE)
        g.ids.erase(nc); // the record is freed; its address may come back
}

// A port on which nothing listens: bound, never listening, closed at the end.
struct ClosedPort {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    ClosedPort()
    {
        socket_address sa = loopback(0);
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~ClosedPort()
    {
        close(fd);
    }
};

vn_connection *find_accepted(vn_mgr *mgr, vn_connection *listener, size_t nth)
{
    std::vector<vn_connection *> found;
    for (vn_connection *c = vn_next(mgr, nullptr); c != nullptr; c = vn_next(mgr, c))
        if (c->listener == listener)
            found.push_back(c);
    // Newest first in the list: the nth accepted is counted from the end.
    return nth < found.size() ? found[found.size() - 1 - nth] : nullptr;
}

std::vector<std::string> run_traffic(const vn_iface_vtable *vtable)
{
    g = Recording{};
    vn_mgr mgr;
    init_mgr_with(&mgr, vtable);
    vn_connection *listener = vn_bind(&mgr, "127.0.0.1:0", recorder);
    vn_connection *udp = vn_bind(&mgr, "udp://127.0.0.1:0", recorder);
    EXPECT_NE(listener, nullptr);
    EXPECT_NE(udp, nullptr);
    if (listener == nullptr || udp == nullptr) {
        vn_mgr_free(&mgr);
        return {};
    }
    id_of(listener);
    id_of(udp);

    // Three clients wait in the backlog: one accept per poll.
    int clients[3];
    for (int &fd : clients)
        fd = tcp_client(port_of(listener));
    for (int i = 0; i < 3; i++) {
        g.lines.push_back("poll");
        vn_mgr_poll(&mgr, 50);
    }

    // Echoes of different sizes, all queued before the poll that reads them.
    const size_t sizes[] = {3, 5000, 1460};
    for (int i = 0; i < 3; i++) {
        std::string data(sizes[i], (char)('a' + i));
        EXPECT_EQ(send(clients[i], data.data(), data.size(), 0), (ssize_t)data.size());
        vn_connection *nc = find_accepted(&mgr, listener, (size_t)i);
        EXPECT_NE(nc, nullptr);
        if (nc != nullptr) {
            EXPECT_TRUE(wait_queued(nc->sock, sizes[i]));
        }
    }
    g.lines.push_back("poll");
    vn_mgr_poll(&mgr, 50);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(read_n(&mgr, clients[i], sizes[i]).size(), sizes[i]);

    // A peer ends its stream.
    vn_connection *second = find_accepted(&mgr, listener, 1);
    shutdown(clients[1], SHUT_WR);
    EXPECT_TRUE(second != nullptr && wait_queued(second->sock, 0, true));
    g.lines.push_back("poll");
    vn_mgr_poll(&mgr, 50);
    g.lines.push_back("poll");
    vn_mgr_poll(&mgr, 50);

    // A datagram makes a UDP peer.
    int u = udp_client();
    EXPECT_EQ(send_to(u, port_of(udp), "dgram"), 5);
    g.lines.push_back("poll until the datagram");
    poll_until(
        &mgr, [&] { return find_accepted(&mgr, udp, 0) != nullptr; }, 300, 5);

    // Outgoing connects: one to the listener, one refused.
    ClosedPort closed;
    vn_connection *out =
        vn_connect(&mgr, ("127.0.0.1:" + std::to_string(port_of(listener))).c_str(), recorder);
    vn_connection *refused =
        vn_connect(&mgr, ("127.0.0.1:" + std::to_string(closed.port)).c_str(), recorder);
    EXPECT_NE(out, nullptr);
    EXPECT_NE(refused, nullptr);
    id_of(out);
    id_of(refused);
    g.lines.push_back("poll until both connects are answered");
    size_t mark = g.lines.size();
    poll_until(&mgr, [&] {
        int answered = 0;
        for (size_t i = mark; i < g.lines.size(); i++)
            answered += g.lines[i].find(" ev=2 ") != std::string::npos;
        return answered == 2;
    });
    for (int fd : clients)
        close(fd);
    close(u);
    g.lines.push_back("free");
    vn_mgr_free(&mgr);
    return g.lines;
}

TEST(SameEvents, BothInterfacesAnswerTheSameTrafficAlike)
{
    std::vector<std::string> with_select = run_traffic(&vn_socket_iface_vtable);
    std::vector<std::string> with_epoll = run_traffic(&vn_epoll_iface_vtable);
    // The recording shows each kind of step, so an interface that delivers nothing cannot pass.
    const char *expected[] = {"c2 ev=1", "c2 ev=3 3", "c2 ev=4 3", "c3 ev=3 1460",
                              "c5 ev=1", "ev=2 0",    "ev=2 111",  "c0 ev=5"};
    std::string all;
    for (const auto &l : with_select)
        all += l + "\n";
    for (const char *e : expected)
        EXPECT_NE(all.find(e), std::string::npos) << e << " missing from\n" << all;
    EXPECT_EQ(with_select, with_epoll);
}

} // namespace
