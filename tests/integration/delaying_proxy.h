// tests/integration/delaying_proxy.h — a TCP proxy on loopback that hands on what a server answers only
// `delay` after it came, as a distant or overloaded Redis would; what the client sends goes on at once.
// Used by the cluster tests and benchmarks to put a slow Redis between one node and the real one.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "server_fixture.h"

class DelayingProxy {
public:
    DelayingProxy(int target_port, std::chrono::milliseconds delay) : target_port_(target_port), delay_ms_(delay.count()) {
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
    void set_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }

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
            pumps_.emplace_back([this, client, server] { pump(client, server, false); });
            pumps_.emplace_back([this, client, server] { pump(server, client, true); });
        }
    }

    // Copies from one socket to the other; each chunk leaves the delay (if delayed) after it was read.
    // Either side ending ends both.
    void pump(int from, int to, bool delayed) {
        std::vector<char> buffer(65536);
        for (;;) {
            ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            if (delayed && delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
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
    std::atomic<long long> delay_ms_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    // Added to by accept_thread_ only, read by the destructor once it has joined that thread.
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
};

// A further node of a cluster started by scripts/cluster (whose cluster.env is `env`, in folder `dir`),
// as `node_id` (node3 unless set before start), whose Redis answers `delay` late. Its relay is served
// straight, without the balancer (no PROXY header); restart kills it (-9) and starts it again on the same
// data folder; it stops with the object.
struct SlowRedisNode {
    std::unique_ptr<DelayingProxy> proxy;
    std::string node_id = "node3";
    std::string data;
    pid_t pid = -1;
    int relay_port = 0;

    bool start(const std::map<std::string, std::string>& env, const std::string& dir, std::chrono::milliseconds delay) {
        proxy = std::make_unique<DelayingProxy>(std::atoi(env.at("REDIS_PORT").c_str()), delay);
        if (proxy->port() == 0) return false;
        data = dir + "/" + node_id;
        std::filesystem::create_directories(data);
        ::chmod(data.c_str(), 0700);
        for (const char* f : {"relay_sign.key", "relay_sign_pub.key", "token.key", "ca.crt", "ca.key", "server.crt", "server.key"})
            std::filesystem::copy_file(dir + "/node1/" + f, data + "/" + f, std::filesystem::copy_options::overwrite_existing);
        command = "PGPASSFILE=" + env.at("PGPASSFILE") + " exec " BRINDLE_BINARY_DIR "/brindlewhisper-server --data " +
                  data + " --bind 127.0.0.1 --relay-port 0 --https-port 0 --relay-tls-port 0 --database " +
                  env.at("DATABASE_URL") + " --redis redis://127.0.0.1:" + std::to_string(proxy->port()) +
                  " --redis-user " + env.at("REDIS_USER") + " --redis-password-file " + env.at("REDIS_PASSWORD_FILE") +
                  " --node-id " + node_id + " >" + data + "/stdout.log 2>>" + data + "/server.log";
        return launch();
    }

    bool restart() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        return launch();
    }

private:
    std::string command;

    bool launch() {
        std::filesystem::remove(data + "/stdout.log");  // the port read below is this run's
        pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const char* const listening = "relay listening on 127.0.0.1:";
        for (int i = 0; i < 200; ++i) {
            std::string out = read_whole_file(data + "/stdout.log");
            size_t at = out.find(listening);
            if (at != std::string::npos && out.find("https listening") != std::string::npos) {
                relay_port = std::atoi(out.c_str() + at + std::strlen(listening));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

public:
    ~SlowRedisNode() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};
