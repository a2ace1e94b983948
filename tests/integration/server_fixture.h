// tests/integration/server_fixture.h — starts the real brindlewhisper-server on free loopback ports.
//
//   TestServer server;                 // optionally: server.token_ttl = 2;
//   ASSERT_TRUE(server.start());       // fresh data folder, ports picked by the server
//   relay_port = server.relay_port; web_port = server.https_port; ca_file = server.ca_file;
//   ... server.stop() (SIGTERM, returns the exit status), server.kill9(), server.start() again
//   reuses the same data folder (a restart). The destructor stops it and deletes the folder.
//
// Also small blocking helpers for tests that play a user without the client library:
// https_request / signup / login over real TLS, direct_account_token for many users at once, and
// LineSocket for the relay's line protocol.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server/accounts.h"
#include "server/storage.h"

using namespace brindle::server;

extern char** environ;  // other helpers that include this header spawn processes with it

struct TestServer {
    int relay_port = 0, https_port = 0;
    int relay_tls_port = 0;         // the relay's TLS port
    std::string data_dir;           // made on the first start, kept across restarts
    std::string ca_file;            // data_dir + "/ca.crt"
    std::string sign_pub_key_file;  // data_dir + "/relay_sign_pub.key"
    long long token_ttl = 0;        // seconds; 0 keeps the server's default
    std::string binary = BRINDLE_BINARY_DIR "/brindlewhisper-server";
    std::string stderr_file;        // when set, the server's standard error (its log) is appended here
    std::vector<std::string> extra_args;  // more options for the command line (e.g. --tls-cert F)
    pid_t pid = -1;

    TestServer() = default;
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer() {
        stop();
        if (!root_dir.empty()) std::filesystem::remove_all(root_dir);
    }

    // Starts the server and waits (up to 20 s) for the "listening" lines (the https one comes last). same_ports asks for
    // the ports of the previous run again (for clients that keep their addresses across a restart).
    bool start(bool same_ports = false) {
        if (pid > 0) return false;
        if (data_dir.empty()) {
            char tmpl[] = "/tmp/brindle-server-test-XXXXXX";
            if (!mkdtemp(tmpl)) return false;
            root_dir = tmpl;
            data_dir = root_dir + "/data";
        }
        ca_file = data_dir + "/ca.crt";
        sign_pub_key_file = data_dir + "/relay_sign_pub.key";
        std::vector<std::string> args = {binary, "--data", data_dir, "--bind", "127.0.0.1",
                                         "--relay-port", same_ports ? std::to_string(relay_port) : "0",
                                         "--relay-tls-port", same_ports ? std::to_string(relay_tls_port) : "0",
                                         "--https-port", same_ports ? std::to_string(https_port) : "0"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        if (token_ttl > 0) {
            args.push_back("--token-ttl");
            args.push_back(std::to_string(token_ttl));
        }
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            // If the test dies (a crash, a ctest time-out), the server goes with it instead of lingering.
            // Note: the signal follows the forking thread, so start servers from a thread that outlives them.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], 1);
            if (!stderr_file.empty()) {
                int log = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (log >= 0) dup2(log, 2);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        if (pid < 0) {
            pid = -1;
            close(out[0]);
            return false;
        }
        bool ok = wait_for_ports(out[0]);
        close(out[0]);
        if (!ok) kill9();
        return ok;
    }

    // SIGTERM and wait (up to 15 s, then SIGKILL). Returns the exit status, or -1.
    int stop() {
        if (pid <= 0) return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 1500; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill9();
        return -1;
    }

    void kill9() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }

private:
    std::string root_dir;

    static int port_of(const std::string& line, const std::string& prefix) {
        if (line.compare(0, prefix.size(), prefix) != 0) return 0;
        size_t colon = line.rfind(':');
        return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    }

    bool wait_for_ports(int fd) {
        relay_port = https_port = relay_tls_port = 0;
        std::string buffer;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (https_port == 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char chunk[512];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) return false;  // the server ended before it listened
            buffer.append(chunk, static_cast<size_t>(n));
            size_t lf;
            while ((lf = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, lf);
                buffer.erase(0, lf + 1);
                if (int p1 = port_of(line, "relay listening on ")) relay_port = p1;
                if (int p3 = port_of(line, "relay TLS listening on ")) relay_tls_port = p3;
                if (int p2 = port_of(line, "https listening on ")) https_port = p2;
            }
        }
        return relay_tls_port > 0 && https_port > 0;
    }
};

// The whole file, or "" when it cannot be read.
inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ProgramResult {
    int status = -1;
    std::string out, err;
};

// Runs the server binary with args, feeding `input` on standard input; waits for it to end.
inline ProgramResult run_server_binary(const std::vector<std::string>& args, const std::string& input = "") {
    ProgramResult result;
    char out_name[] = "/tmp/brindle-admin-out-XXXXXX", err_name[] = "/tmp/brindle-admin-err-XXXXXX";
    int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
    int in_pipe[2];
    if (out_fd < 0 || err_fd < 0 || pipe2(in_pipe, O_CLOEXEC) != 0) return result;
    std::vector<std::string> all = {BRINDLE_BINARY_DIR "/brindlewhisper-server"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) {}
    close(in_pipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    close(out_fd);
    close(err_fd);
    result.out = read_whole_file(out_name);
    result.err = read_whole_file(err_name);
    unlink(out_name);
    unlink(err_name);
    return result;
}

// [SECTION] Web helpers
struct HttpAnswer {
    int status = 0;  // 0: no answer at all
    std::string body;
    std::string retry_after;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One HTTPS exchange with "localhost" (verified against the server's CA). An empty body means GET.
inline HttpAnswer https_request(const TestServer& server, const std::string& path, const std::string& body = "",
                                const std::string* token = nullptr) {
    httplib::SSLClient client("localhost", server.https_port);
    client.set_ca_cert_path(server.ca_file.c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(5);
    client.set_read_timeout(20);
    httplib::Headers headers;
    if (token) headers.emplace("Authorization", "Bearer " + *token);
    auto res = body.empty() ? client.Get(path.c_str(), headers)
                            : client.Post(path.c_str(), headers, body, "application/json");
    HttpAnswer answer;
    if (!res) return answer;
    answer.status = res->status;
    answer.body = res->body;
    answer.retry_after = res->get_header_value("Retry-After");
    return answer;
}

inline HttpAnswer signup(const TestServer& server, const std::string& name, const std::string& password) {
    return https_request(server, "/private/signup.php",
                         nlohmann::json{{"username", name}, {"password", password}}.dump());
}

// The token of a fresh log-in, or "" when it failed.
inline std::string login(const TestServer& server, const std::string& name, const std::string& password) {
    auto answer = https_request(server, "/private/login.php",
                                nlohmann::json{{"username", name}, {"password", password}}.dump());
    auto j = answer.json();
    if (answer.status != 200 || !j.is_object() || !j.contains("token")) return "";
    return j["token"].get<std::string>();
}

// Deletes an account as its owner does: a log-in, then the deletion with that session's token. The answer's
// status (401 when the log-in failed).
inline int delete_account_as_owner(const TestServer& server, const std::string& name, const std::string& password) {
    const std::string token = login(server, name, password);
    if (token.empty()) return 401;
    return https_request(server, "/private/delete_account.php",
                         nlohmann::json{{"username", name}, {"password", password}}.dump(), &token)
        .status;
}

// Makes an account straight in the server's database and returns a token signed with the server's
// key, without password hashing (so it cannot log in with a password). For tests that need many relay
// users quickly. Returns "" on failure.
inline std::string direct_account_token(const TestServer& server, const std::string& name, long long ttl = 3600) {
    TokenKey key{};
    std::ifstream in(server.data_dir + "/token.key", std::ios::binary);
    in.read(reinterpret_cast<char*>(key.data()), static_cast<std::streamsize>(key.size()));
    if (in.gcount() != static_cast<std::streamsize>(key.size())) return "";
    std::string error;
    auto db = db_open_connection(server.data_dir + "/brindle.db", error);
    if (!db || db_create_user(*db, name, "direct-account-no-password", error) != DbResult::ok) return "";
    auto user = db_find_user(*db, name, error);
    if (!user) return "";
    return make_token(key, TokenClaims{user->id, user->token_version, unix_now() + ttl, user->name});
}

// [SECTION] Relay helper
// A payload the relay forwards: shaped like a sealed one (32 base64 characters of nonce, "::", base64).
// `body` must hold only base64 characters (letters, digits, "+", "/", "=").
inline std::string sealed_like(const std::string& body) { return std::string(32, 'N') + "::" + body; }

// A blocking TCP connection to the relay that reads whole lines with a time-out.
struct LineSocket {
    int fd = -1;
    std::string buffer;

    LineSocket() = default;
    LineSocket(const LineSocket&) = delete;
    LineSocket& operator=(const LineSocket&) = delete;
    ~LineSocket() { close_now(); }

    bool connect_to(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }

    // Connects and says hello; true when the connection is up (the relay answers a good hello with nothing).
    bool sign_in(int port, const std::string& name, const std::string& token) {
        return connect_to(port) && send_raw(name + "|" + token + "\n");
    }

    bool send_raw(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool send_line(const std::string& line) { return send_raw(line + "\n"); }

    // The next line without its line feed; "" with *eof set when the relay closed, "" on time-out.
    std::string read_line(int timeout_ms = 5000, bool* eof = nullptr) {
        if (eof) *eof = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t lf = buffer.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer.substr(0, lf);
                buffer.erase(0, lf + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                if (eof) *eof = true;
                return "";
            }
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // True when the relay closes the connection within timeout_ms (lines before that are skipped).
    bool closed_by_peer(int timeout_ms = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            bool eof = false;
            read_line(100, &eof);
            if (eof) return true;
        }
        return false;
    }

    void close_now() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};
