// tests/integration/relay_peer_process.h — runs brindle-peer as a child process in a working folder of its
// own (holding the server's relay_sign_pub.key and ca.crt), feeds it commands and collects its output lines.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include "relay/texts.h"
#include "server_fixture.h"
#include "store/texts.h"

// Hex SHA-256 of a file's bytes, to compare a received file with the one sent.
inline std::string sha256_hex(const std::string& data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

struct PeerProcess {
    std::string folder;
    pid_t pid = -1;
    int to_child = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;  // standard output, line by line
    bool ended = false;
    std::string binary = BRINDLE_BINARY_DIR "/brindle-peer";
    std::vector<std::string> extra_args;  // appended to the command line (e.g. {"--no-caps", "1"})
    // Off (the default), the peer publishes no prekeys, so texts between such peers take the session path
    // the older scenarios are about; the offline-delivery scenarios turn it on.
    bool prekeys = false;

    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (to_child >= 0) close(to_child);
        if (reader.joinable()) reader.join();
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }

    int relay_port = 0;  // when set, the relay port given instead of the server's (a relay in the middle)

    bool start(const TestServer& server, const std::string& user, const std::string& password = "password123") {
        char tmpl[] = "/tmp/brindle-peer-test-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        folder = tmpl;
        std::filesystem::copy_file(server.sign_pub_key_file, folder + "/relay_sign_pub.key");
        std::filesystem::copy_file(server.ca_file, folder + "/ca.crt");
        return spawn(server, user, password);
    }

    // Quits (or kills) the running process and starts it again in the same folder, with its files (a restart
    // of the program on the same profile). Output lines of the earlier run are forgotten.
    bool restart(const TestServer& server, const std::string& user, const std::string& password = "password123") {
        if (pid > 0 && quit() != 0 && pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
        if (to_child >= 0) close(to_child);
        to_child = -1;
        if (reader.joinable()) reader.join();
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.clear();
            ended = false;
        }
        return spawn(server, user, password);
    }

    bool spawn(const TestServer& server, const std::string& user, const std::string& password) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        // A relay in the middle of the tests' own speaks plain TCP.
        std::vector<std::string> args = {binary, user, password, "--relay-port",
                                         std::to_string(relay_port ? relay_port : server.relay_port),
                                         "--relay-tls-port", std::to_string(server.relay_tls_port),
                                         "--web-port", std::to_string(server.https_port), "--ca", "ca.crt"};
        if (relay_port) args.insert(args.end(), {"--relay-plain", "1"});
        if (!prekeys) args.insert(args.end(), {"--no-prekeys", "1"});
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_child = in[1];
        if (rc != 0) {
            pid = -1;
            close(out[0]);
            return false;
        }
        reader = std::thread([this, fd = out[0]] { read_output(fd); });
        return true;
    }

    void send(const std::string& command) {
        std::string line = command + "\n";
        ssize_t ignored = ::write(to_child, line.data(), line.size());
        (void)ignored;
    }

    // Waits until some output line satisfies the test; returns it, or "" after timeout_ms.
    std::string wait_for(const std::function<bool(const std::string&)>& test, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex);
        std::string found;
        changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const auto& l : lines)
                if (test(l)) {
                    found = l;
                    return true;
                }
            return ended;
        });
        return found;
    }
    std::string wait_for_line(const std::string& exact, int timeout_ms = 10000) {
        return wait_for([&](const std::string& l) { return l == exact; }, timeout_ms);
    }
    std::string wait_for_prefix(const std::string& prefix, int timeout_ms = 10000) {
        return wait_for([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout_ms);
    }
    // Position of the first output line that satisfies the test, or -1.
    long index_of(const std::function<bool(const std::string&)>& test) {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (test(lines[i])) return static_cast<long>(i);
        return -1;
    }
    bool has_line(const std::string& exact) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines)
            if (l == exact) return true;
        return false;
    }
    bool has_substring(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }

    // Sends /quit and waits for the exit status (-1 when it had to be killed).
    int quit(int timeout_ms = 10000) {
        send("/quit");
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    void read_output(int fd) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            std::size_t lf;
            std::lock_guard<std::mutex> lock(mutex);
            while ((lf = buffer.find('\n')) != std::string::npos) {
                lines.push_back(buffer.substr(0, lf));
                buffer.erase(0, lf + 1);
            }
            changed.notify_all();
        }
        close(fd);
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        changed.notify_all();
    }
};

// True once a typing notice of `from` reached `to` (both are connected to the relay): sent up to 50 times,
// 200 ms apart, since the first may go before the other side is signed in.
inline bool peer_reaches(PeerProcess& from, const std::string& from_name, PeerProcess& to, const std::string& to_name) {
    for (int i = 0; i < 50; ++i) {
        from.send("/typing " + to_name);
        if (to.wait_for_line(texts::store::typing_marker(from_name), 200) != "") return true;
    }
    return false;
}

// Waits until both peers are connected to the relay, then has `from` type `first_text` to `to`, which makes
// the key exchange; returns "" once both sides show the encrypted session, else what went wrong with both
// outputs.
inline std::string start_session_between(PeerProcess& from, const std::string& from_name, PeerProcess& to,
                                         const std::string& to_name, const std::string& first_text) {
    if (from.wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")).empty() || to.wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1")).empty())
        return "not connected\n" + from.output() + "---\n" + to.output();
    if (!peer_reaches(from, from_name, to, to_name)) return "no typing notice arrived\n" + to.output();
    from.send("/to " + to_name + " " + first_text);
    if (to.wait_for_line(texts::relay::session_established(from_name)).empty() ||
        from.wait_for_line(texts::relay::session_established(to_name)).empty())
        return "no session\n" + from.output() + "---\n" + to.output();
    return "";
}

// The texts of chat lines from sender filed in conversation, in the order first printed, each once.
inline std::vector<std::string> chat_texts(PeerProcess& p, const std::string& conversation, const std::string& sender) {
    const std::string head = conversation + ": [";
    const std::string middle = "] [" + sender + "]: ";
    std::vector<std::string> texts;
    std::lock_guard<std::mutex> lock(p.mutex);
    for (const auto& l : p.lines) {
        if (l.compare(0, head.size(), head) != 0 || l.compare(head.size() + 8, middle.size(), middle) != 0) continue;
        texts.push_back(l.substr(head.size() + 8 + middle.size()));
    }
    return texts;
}
