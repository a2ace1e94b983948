// tests/integration/delaying_proxy.h — a TCP proxy on loopback that hands on what a server answers only
// `delay` after it came, as a distant or overloaded Redis would; what the client sends goes on at once.
// Used by the cluster tests and benchmarks to put a slow Redis between one node and the real one.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

class DelayingProxy {
public:
    DelayingProxy(int target_port, std::chrono::milliseconds delay) : target_port_(target_port), delay_(delay) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) return;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~DelayingProxy() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (accept_thread_.joinable()) accept_thread_.join();  // no pump starts after this
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : pumps_) t.join();
        ::close(listen_fd_);
        for (int fd : fds_) ::close(fd);
    }

    int port() const { return port_; }  // 0 when it could not listen

private:
    void accept_loop() {
        while (!stopping_) {
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(target_port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            fds_.push_back(client);
            fds_.push_back(server);
            if (stopping_ || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::shutdown(client, SHUT_RDWR);
                continue;
            }
            pumps_.emplace_back([this, client, server] { pump(client, server, std::chrono::milliseconds(0)); });
            pumps_.emplace_back([this, client, server] { pump(server, client, delay_); });
        }
    }

    // Copies from one socket to the other; each chunk leaves `delay` after it was read. Either side ending
    // ends both.
    void pump(int from, int to, std::chrono::milliseconds delay) {
        std::vector<char> buffer(65536);
        for (;;) {
            ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            ssize_t sent = 0;
            while (sent < n) {
                ssize_t k = ::send(to, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (k <= 0) break;
                sent += k;
            }
            if (sent < n) break;
        }
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
    }

    int target_port_;
    std::chrono::milliseconds delay_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    // Added to by accept_thread_ only, read by the destructor once it has joined that thread.
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
};
