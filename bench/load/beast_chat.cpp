// The chat relay on Boost.Beast, as a benchmark peer: one thread, one io_context, one
// websocket::stream per user. Same message conventions as the chat server: '$' + name sets
// the sender's name (at most 34 bytes, up to the first NUL); '>' + 35-byte name field + text
// sends the text (from byte 36) to every user of that name, the sender included; anything
// else goes unchanged to every other user. Relayed frames are text frames. One line per
// relayed message goes to standard output, as the chat server writes it.
//
// Beast allows one outstanding write per stream, so each user has a queue of shared frames;
// a relayed message is copied once and shared by all its recipients.
//
// usage: beast_chat PORT   (listens on 127.0.0.1; stops on SIGINT or SIGTERM)

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>

namespace
{

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr size_t kNameMax = 34;
constexpr size_t kTextOffset = 36;

class Session;
std::unordered_set<Session *> g_users;

std::string name_at(const char *p, size_t n)
{
    size_t k = 0;
    while (k < kNameMax && k < n && p[k] != 0)
        k++;
    return std::string(p, k);
}

class Session : public std::enable_shared_from_this<Session>
{
  public:
    explicit Session(tcp::socket s) : ws_(std::move(s))
    {
    }
    ~Session()
    {
        g_users.erase(this);
    }

    void start()
    {
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type &res) {
            res.set(beast::http::field::server, "beast-chat-peer");
        }));
        ws_.read_message_max(16 << 20);
        ws_.async_accept(
            [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void send(const std::shared_ptr<const std::string> &frame)
    {
        queue_.push_back(frame);
        if (queue_.size() == 1)
            write_next();
    }

    const std::string &name() const
    {
        return name_;
    }

  private:
    void on_accept(beast::error_code ec)
    {
        if (ec)
            return;
        g_users.insert(this);
        read_next();
    }

    void read_next()
    {
        ws_.async_read(
            buf_, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec)
    {
        if (ec) {
            g_users.erase(this);
            return;
        }
        auto data = buf_.cdata();
        const char *p = static_cast<const char *>(data.data());
        size_t n = data.size();
        if (n > 0)
            relay(p, n);
        buf_.consume(buf_.size());
        read_next();
    }

    void relay(const char *p, size_t n)
    {
        if (p[0] == '$') {
            name_ = name_at(p + 1, n - 1);
            return;
        }
        if (p[0] == '>') {
            if (n < kTextOffset)
                return;
            std::string target = name_at(p + 1, n - 1);
            auto text = std::make_shared<const std::string>(p + kTextOffset, n - kTextOffset);
            printf("%s \t[%d]\n", target.c_str(), int(text->size()));
            for (Session *u : g_users)
                if (u->name() == target)
                    u->send(text);
            return;
        }
        printf("(Broadcast) \t[%d]\n", int(n));
        auto msg = std::make_shared<const std::string>(p, n);
        for (Session *u : g_users)
            if (u != this)
                u->send(msg);
    }

    void write_next()
    {
        ws_.text(true);
        ws_.async_write(
            net::buffer(*queue_.front()),
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec)
    {
        if (ec) {
            queue_.clear();
            g_users.erase(this);
            return;
        }
        queue_.pop_front();
        if (!queue_.empty())
            write_next();
    }

    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buf_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::string name_;
};

void do_accept(tcp::acceptor &acc)
{
    acc.async_accept([&acc](beast::error_code ec, tcp::socket s) {
        if (!ec) {
            s.set_option(tcp::no_delay(true));
            std::make_shared<Session>(std::move(s))->start();
        }
        do_accept(acc);
    });
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || atoi(argv[1]) <= 0 || atoi(argv[1]) > 65535) {
        fprintf(stderr, "usage: beast_chat PORT\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    auto port = static_cast<unsigned short>(atoi(argv[1]));
    net::io_context ioc{1};
    tcp::acceptor acc(ioc);
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
    beast::error_code ec;
    acc.open(ep.protocol(), ec);
    if (!ec)
        acc.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acc.bind(ep, ec);
    if (!ec)
        acc.listen(1024, ec);
    if (ec) {
        fprintf(stderr, "beast_chat: cannot listen on %u: %s\n", port, ec.message().c_str());
        return 1;
    }
    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&ioc](beast::error_code, int) { ioc.stop(); });
    do_accept(acc);
    printf("listening on %u\n", port);
    ioc.run();
    return 0;
}
