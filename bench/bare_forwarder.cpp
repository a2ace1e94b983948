// bench/bare_forwarder.cpp — the least any relay can do, as a floor for the relay benchmarks.
//
// Speaks just enough of the relay's line protocol for bench_relay_load: a connection's first line names
// it ("name|..."), every later "TO:name|text" goes to that connection as "FROM:sender|text". No tokens, no
// checks, no pacing, no TLS: one thread, level-triggered epoll, one read and one write per connection per
// turn. What it costs and how fast it answers is what the machine and the load generator allow, so a
// relay's figure beside it shows what the relay itself adds. Prints the "listening" lines the test
// fixture waits for; takes (and ignores) the server's command line. Never a server to deploy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/line_split.h"

namespace {

struct Connection {
    int fd = -1;
    std::string name, partial, out;
    bool named = false, dirty = false, waiting_for_room = false;
};

int listen_on_loopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4096) != 0) return -1;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

class Forwarder {
public:
    explicit Forwarder(int listener) : listener_(listener), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
        watch(listener_, nullptr, EPOLLIN);
    }

    void run() {
        epoll_event events[256];
        for (;;) {
            int n = epoll_wait(epoll_, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                auto* c = static_cast<Connection*>(events[i].data.ptr);
                if (!c) {
                    accept_all();
                    continue;
                }
                if (events[i].events & EPOLLOUT) write_out(*c);
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_from(*c);
            }
            for (Connection* c : dirty_) {
                c->dirty = false;
                write_out(*c);
            }
            dirty_.clear();
        }
    }

private:
    void watch(int fd, Connection* c, uint32_t what, int op = EPOLL_CTL_ADD) {
        epoll_event ev{};
        ev.events = what;
        ev.data.ptr = c;
        epoll_ctl(epoll_, op, fd, &ev);
    }

    void accept_all() {
        int fd;
        while ((fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            watch(fd, c.get(), EPOLLIN);
            connections_.push_back(std::move(c));
        }
    }

    void read_from(Connection& c) {
        if (c.fd < 0) return;
        char buf[65536];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {  // gone (the load generator closes everything at the end of a run)
            close(c.fd);  // leaves the epoll set with it
            c.fd = -1;
            auto it = users_.find(c.name);
            if (c.named && it != users_.end() && it->second == &c) users_.erase(it);
            return;
        }
        c.partial.append(buf, static_cast<size_t>(n));
        take_lines(c.partial, [&](std::string_view line) { handle(c, line); });
    }

    void handle(Connection& c, std::string_view line) {
        if (!c.named) {
            c.named = true;
            c.name = std::string(line.substr(0, line.find('|')));
            users_[c.name] = &c;
            return;
        }
        size_t bar = line.find('|');
        if (line.substr(0, 3) != "TO:" || bar == std::string_view::npos) return;
        auto it = users_.find(std::string(line.substr(3, bar - 3)));
        if (it == users_.end()) return;
        Connection& to = *it->second;
        to.out.append("FROM:").append(c.name).append(line.substr(bar)).push_back('\n');
        if (!to.dirty && !to.waiting_for_room) {
            to.dirty = true;
            dirty_.push_back(&to);
        }
    }

    void write_out(Connection& c) {
        if (c.out.empty() || c.fd < 0) return;
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) c.out.erase(0, static_cast<size_t>(n));
        bool full = !c.out.empty();
        if (full != c.waiting_for_room) watch(c.fd, &c, full ? EPOLLIN | EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
        c.waiting_for_room = full;
    }

    int listener_, epoll_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::unordered_map<std::string, Connection*> users_;
    std::vector<Connection*> dirty_;
};

}  // namespace

int main() {
    int port = 0;
    int listener = listen_on_loopback(port);
    if (listener < 0) {
        std::perror("bare_forwarder: listen");
        return 1;
    }
    std::printf("relay listening on 127.0.0.1:%d\nrelay TLS listening on 127.0.0.1:1\nhttps listening on 127.0.0.1:1\n", port);
    std::fflush(stdout);
    Forwarder(listener).run();
}
