// tests/integration/cluster_test.cpp — the cluster as an operator runs it: scripts/cluster starts PostgreSQL,
// Redis, two nodes and HAProxy on loopback, and real clients (brindle-peer, raw relay and HTTPS clients)
// use it through HAProxy. One cluster serves the whole suite; the test that kills a node runs last.
//
// HAProxy offers the balanced ports and, per node, ports that always reach that node, so a test can put
// two users on different nodes on purpose.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <hiredis/hiredis.h>

#include "delaying_proxy.h"
#include "prekey_upload.h"
#include "raw_https_client.h"
#include "published_device.h"
#include "relay_peer_process.h"
#include "server/cluster.h"
#include "server/web.h"

using namespace brindle::server;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// [SECTION] The cluster under test
struct RunningCluster {
    std::string root, dir, skip_reason, failure;
    std::map<std::string, std::string> env;
    TestServer front, node1, node2;  // not started by the tests: views with the HAProxy ports and files

    static bool have(const std::string& tool) {
        return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
    }

    void start() {
        std::error_code ec;
        bool postgres = false;
        for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
            postgres = postgres || fs::exists(e.path() / "bin/initdb");
        if (!postgres || !have("redis-server") || !have("haproxy")) {
            skip_reason = "PostgreSQL, Redis or HAProxy is not installed here (scripts/install-deps installs them); "
                          "the cluster tests did not run";
            return;
        }
        char tmpl[] = "/tmp/brindle-cluster-test-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root = tmpl;
        chmod(root.c_str(), 0711);  // PostgreSQL's unprivileged user reaches its folder through it
        dir = root + "/cluster";
        std::string command = "BRINDLE_SERVER=" BRINDLE_BINARY_DIR "/brindlewhisper-server " BRINDLE_SOURCE_DIR
                              "/scripts/cluster start " + dir + " >" + root + "/start.log 2>&1";
        if (std::system(command.c_str()) != 0) {
            failure = "scripts/cluster start failed:\n" + read_whole_file(root + "/start.log");
            return;
        }
        std::ifstream in(dir + "/cluster.env");
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        view(front, "RELAY_PORT", "HTTPS_PORT", "RELAY_TLS_PORT");
        view(node1, "NODE1_RELAY_PORT", "NODE1_HTTPS_PORT", "NODE1_RELAY_TLS_PORT");
        view(node2, "NODE2_RELAY_PORT", "NODE2_HTTPS_PORT", "NODE2_RELAY_TLS_PORT");
    }

    void view(TestServer& s, const std::string& relay, const std::string& https, const std::string& relay_tls) {
        s.relay_port = port(relay);
        s.relay_tls_port = port(relay_tls);
        s.https_port = port(https);
        s.ca_file = env["CA_FILE"];
        s.sign_pub_key_file = env["SIGN_PUB_KEY_FILE"];
    }

    int port(const std::string& name) { return std::atoi(env[name].c_str()); }

    void stop() {
        if (root.empty()) return;
        std::string command = BRINDLE_SOURCE_DIR "/scripts/cluster stop " + dir + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cluster test: scripts/cluster stop failed\n");
        fs::remove_all(root);
    }

    std::string log_of(int node) { return read_whole_file(dir + "/node" + std::to_string(node) + "/server.log"); }
};

RunningCluster& cluster() {
    static RunningCluster c;
    return c;
}

class ClusterEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The killed-node scenario writes to connections whose node is gone: that must be an error the test
        // sees (EPIPE), not a signal that ends the test program.
        ::signal(SIGPIPE, SIG_IGN);
        cluster().start();
    }
    void TearDown() override { cluster().stop(); }
};
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// [SECTION] Helpers
const std::string PASSWORD = "password123";

std::string token_for(const TestServer& via, const std::string& name) {
    return login(via, name, PASSWORD);
}

// The contact's status in owner's list, as the web service answers it ("" when not listed).
std::string status_of_contact(const TestServer& via, const std::string& owner_token, const std::string& contact) {
    auto answer = https_request(via, "/private/get_contacts.php", "", &owner_token);
    auto j = answer.json();
    if (!j.is_object() || !j.contains("contacts")) return "";
    for (const auto& c : j["contacts"])
        if (c.value("username", "") == contact) return c.value("status", "");
    return "";
}

// Polls until the condition holds or seconds pass; true when it held.
bool eventually(int seconds, const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return condition();
}

// One HTTPS exchange straight to a node's own port, as the balancer would make it: the PROXY header first,
// naming `client` as the address the request comes from. The raw answer ("" when none came).
std::string exchange_as_balancer(int node_port, const std::string& client, const std::string& method,
                                 const std::string& path, const std::string& body) {
    int fd = connect_from("127.0.0.1", node_port);
    if (fd < 0) return "";
    std::string header = std::string("\r\n\r\n\0\r\nQUIT\n", 12) + "\x21\x11" + std::string("\x00\x0c", 2);
    unsigned char addresses[12] = {0, 0, 0, 0, 127, 0, 0, 1, 0x9c, 0x40, 0x01, 0xbb};
    inet_pton(AF_INET, client.c_str(), addresses);
    header.append(reinterpret_cast<char*>(addresses), sizeof addresses);
    if (::send(fd, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size())) {
        ::close(fd);
        return "";
    }
    auto ctx = client_context();
    TlsClient tls;
    tls.fd = fd;
    tls.ssl = SSL_new(ctx.get());
    SSL_set_fd(tls.ssl, fd);
    if (SSL_connect(tls.ssl) != 1) return "";
    tls.send(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\n"
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return tls.receive(20000);
}

// The next line other than the relay's idle ping ("" after the time-out).
std::string next_line(LineSocket& s, int timeout_ms = 5000) {
    for (;;) {
        std::string line = s.read_line(timeout_ms);
        if (!(line.rfind("TO:", 0) == 0 && line.size() > 5 && line.compare(line.size() - 5, 5, "|ping") == 0)) return line;
    }
}

// Reads and drops what is queued (typing notices from a wait for the other side).
void drain(LineSocket& s) {
    while (!s.read_line(300).empty()) {
    }
}

// Signs each user up, and in on the relay through the given node's port.
void sign_in_all(const TestServer& front, std::initializer_list<std::pair<LineSocket*, std::pair<const TestServer*, const char*>>> users) {
    for (const auto& [socket, where] : users) {
        ASSERT_EQ(signup(front, where.second, PASSWORD).status, 200) << where.second;
        ASSERT_TRUE(socket->sign_in(where.first->relay_port, where.second, token_for(front, where.second))) << where.second;
    }
}

std::string login_body(const std::string& name, const std::string& password) {
    return json{{"username", name}, {"password", password}}.dump();
}

// Signs in through the balancer with small kernel buffers, so what this side does not read (or cannot
// send) piles up in the nodes rather than on loopback.
bool sign_in_small_buffers(LineSocket& s, int port, const std::string& name, const std::string& token) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 64 * 1024;
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return s.send_line(name + "|" + token);
}

// True once a typing notice from `from` reaches `to` (the route across nodes is up); drains `to` then.
bool reaches(LineSocket& from, const std::string& from_name, LineSocket& to, const std::string& to_name) {
    bool reached = eventually(10, [&] {
        from.send_line("TO:" + to_name + "|/typing");
        return to.read_line(200) == "FROM:" + from_name + "|/typing";
    });
    drain(to);
    return reached;
}

// A sender writing many lines on a thread of its own (its writes block while the relay holds it back).
// Ends its connection before joining, so a test that stops early never hangs on it.
struct FloodingSender {
    LineSocket& socket;
    std::atomic<int> sent{0};
    std::thread thread;
    FloodingSender(LineSocket& s, int count, std::function<std::string(int)> line) : socket(s) {
        thread = std::thread([this, count, line] {
            for (int i = 0; i < count && socket.send_raw(line(i) + "\n"); ++i) ++sent;
        });
    }
    ~FloodingSender() {
        ::shutdown(socket.fd, SHUT_WR);
        thread.join();
    }
};

// The balancer checks each of its nine backends once a second on its own clock and takes a node back after
// one good answer, so a node answering its health check can still be out of some of them for a moment: once
// both nodes answer through their own frontends, two seconds lets every check see them, and the next scenario
// starts on a whole cluster.
void let_balancer_take_both_nodes_back(const TestServer& node1, const TestServer& node2) {
    EXPECT_TRUE(eventually(10, [&] {
        return https_request(node1, "/health").status == 200 && https_request(node2, "/health").status == 200;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
}

class Cluster : public ::testing::Test {
protected:
    RunningCluster& c = cluster();
    void SetUp() override {
        if (!c.skip_reason.empty()) GTEST_SKIP() << c.skip_reason;
        ASSERT_TRUE(c.failure.empty()) << c.failure;
        ASSERT_EQ(sodium_init() < 0, false);
    }
    void TearDown() override {
        if (HasFailure() && !c.root.empty())
            std::cerr << "node1 log:\n" << c.log_of(1) << "\nnode2 log:\n" << c.log_of(2) << "\n";
    }
};

// [SECTION] Users on different nodes
TEST_F(Cluster, UsersOnDifferentNodesSeeEachOtherChatSealedBothWaysAndSendAFile) {
    // Each signs up on one node and logs in (the peer program does) on the other.
    ASSERT_EQ(signup(c.node2, "alice", PASSWORD).status, 200);
    ASSERT_EQ(signup(c.node1, "bob", PASSWORD).status, 200);
    PeerProcess alice, bob;
    ASSERT_TRUE(alice.start(c.node1, "alice"));
    ASSERT_TRUE(bob.start(c.node2, "bob"));
    ASSERT_NE(alice.wait_for_prefix("Connecting to 127.0.0.1:"), "") << alice.output();
    ASSERT_NE(bob.wait_for_prefix("Connecting to 127.0.0.1:"), "") << bob.output();
    bool reached = false;
    for (int i = 0; i < 50 && !reached; ++i) {
        bob.send("/typing alice");
        reached = alice.wait_for_line("[TYPING_SIGNAL:bob]", 200) != "";
    }
    ASSERT_TRUE(reached) << alice.output() << bob.output();

    // Presence: either node's web service sees the user held by the other.
    std::string alice_token = token_for(c.front, "alice");
    ASSERT_EQ(https_request(c.node1, "/private/add_contact.php", json{{"contact_username", "bob"}}.dump(), &alice_token).status, 200);
    EXPECT_EQ(status_of_contact(c.node1, alice_token, "bob"), "ONLINE");
    EXPECT_EQ(status_of_contact(c.node2, alice_token, "bob"), "ONLINE");

    bob.send("/to alice hello across the nodes");
    ASSERT_NE(alice.wait_for_line("[SYSTEM]: Encrypted session established with bob"), "") << alice.output();
    ASSERT_NE(alice.wait_for([](const std::string& l) { return l.find("]: hello across the nodes") != std::string::npos; }), "")
        << alice.output();
    alice.send("/to bob and back again");
    ASSERT_NE(bob.wait_for([](const std::string& l) { return l.find("]: and back again") != std::string::npos; }), "")
        << bob.output();

    // The largest file, across nodes, byte-identical.
    std::string data(12582912, '\0');
    randombytes_buf(data.data(), data.size());
    std::ofstream(bob.folder + "/big.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    bob.send("/file alice big.bin");
    ASSERT_NE(alice.wait_for_line("[FILE_OFFER] bob big.bin 12582912 application/octet-stream", 30000), "") << alice.output();
    alice.send("/accept bob big.bin");
    ASSERT_NE(alice.wait_for_line("[SYSTEM]: File received and saved as Downloads/big.bin", 120000), "") << alice.output();
    EXPECT_EQ(sha256_hex(read_whole_file(alice.folder + "/Downloads/big.bin")), sha256_hex(data));
    EXPECT_EQ(alice.quit(), 0);
    EXPECT_EQ(bob.quit(), 0);
    EXPECT_TRUE(eventually(5, [&] { return status_of_contact(c.node2, alice_token, "bob") == "OFFLINE"; }));
}

TEST_F(Cluster, LinesCrossNodesInOrderExactlyOnceAndNotConnectedOnlyWhenNoNodeHoldsTheUser) {
    LineSocket frank, gwen;
    sign_in_all(c.front, {{&frank, {&c.node1, "frank"}}, {&gwen, {&c.node2, "gwen"}}});
    if (HasFatalFailure()) return;
    bool reached = false;
    for (int i = 0; i < 50 && !reached; ++i) {
        frank.send_line("TO:gwen|/typing");
        reached = gwen.read_line(200) == "FROM:frank|/typing";
    }
    ASSERT_TRUE(reached);
    drain(gwen);
    const int count = 300;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(frank.send_line("TO:Gwen|" + sealed_like("n" + std::to_string(i))));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(next_line(gwen), "FROM:frank|" + sealed_like("n" + std::to_string(i))) << "line " << i;
    EXPECT_EQ(next_line(gwen, 500), "") << "nothing twice";
    // The spelling notice comes from the node that routed the line, as on one node.
    EXPECT_EQ(next_line(frank), "KEYEX_NAME:Gwen|gwen");
    frank.send_line("TO:nobody_here|" + sealed_like("x"));
    EXPECT_EQ(next_line(frank), "SYSTEM: nobody_here is not connected.");
    gwen.send_line("TO:frank|" + sealed_like("back"));
    EXPECT_EQ(next_line(frank), "FROM:gwen|" + sealed_like("back"));
}

TEST_F(Cluster, ALogInOnTheOtherNodeReplacesTheFirstConnection) {
    for (const char* n : {"hugo", "iris"}) ASSERT_EQ(signup(c.front, n, PASSWORD).status, 200);
    std::string token = token_for(c.front, "hugo");
    LineSocket first, second, iris;
    ASSERT_TRUE(iris.sign_in(c.node1.relay_port, "iris", token_for(c.front, "iris")));
    ASSERT_TRUE(first.sign_in(c.node1.relay_port, "hugo", token));
    ASSERT_TRUE(eventually(5, [&] {
        iris.send_line("TO:hugo|/typing");
        return first.read_line(100) == "FROM:iris|/typing";
    }));
    drain(first);
    ASSERT_TRUE(second.sign_in(c.node2.relay_port, "hugo", token));
    EXPECT_EQ(next_line(first), "SYSTEM: Signed in from another connection; this one is closed.");
    EXPECT_TRUE(first.closed_by_peer());
    // Lines now reach the new connection on the other node, and only it.
    ASSERT_TRUE(eventually(5, [&] {
        iris.send_line("TO:hugo|" + sealed_like("after"));
        return next_line(second, 300) == "FROM:iris|" + sealed_like("after");
    }));
    std::string iris_token = token_for(c.front, "iris");
    https_request(c.front, "/private/add_contact.php", json{{"contact_username", "hugo"}}.dump(), &iris_token);
    EXPECT_EQ(status_of_contact(c.node1, iris_token, "hugo"), "ONLINE");
}

TEST_F(Cluster, AFullReaderOnOneNodePausesItsSenderOnTheOtherAndAStalledOnesSenderIsTold) {
    for (const char* n : {"ulla", "vic", "wyn", "xena"}) ASSERT_EQ(signup(c.front, n, PASSWORD).status, 200);
    LineSocket ulla, vic, wyn, xena;
    ASSERT_TRUE(sign_in_small_buffers(ulla, c.node2.relay_port, "ulla", token_for(c.front, "ulla")));
    ASSERT_TRUE(sign_in_small_buffers(wyn, c.node2.relay_port, "wyn", token_for(c.front, "wyn")));
    ASSERT_TRUE(sign_in_small_buffers(vic, c.node1.relay_port, "vic", token_for(c.front, "vic")));
    ASSERT_TRUE(sign_in_small_buffers(xena, c.node1.relay_port, "xena", token_for(c.front, "xena")));
    ASSERT_TRUE(reaches(vic, "vic", ulla, "ulla"));
    ASSERT_TRUE(reaches(xena, "xena", wyn, "wyn"));

    // 64 MiB in 32 KiB lines to each reader: more than a node keeps for any reader, and far more than
    // the pacing lets through while nobody reads. ulla reads once vic is held back; wyn never reads.
    const int count = 2048;
    auto body = [](int i) {
        std::string b = "n" + std::to_string(i) + "x";
        b.resize(32 * 1024, 'p');
        return sealed_like(b);
    };
    FloodingSender to_ulla(vic, count, [&](int i) { return "TO:ulla|" + body(i); });
    FloodingSender to_wyn(xena, count, [&](int i) { return "TO:wyn|" + body(i); });
    auto start = std::chrono::steady_clock::now();
    int before = -1;
    while (to_ulla.sent != before && to_ulla.sent < count &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        before = to_ulla.sent;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    int held_at = to_ulla.sent;
    std::printf("the sender was held back after %d of %d lines (%.1f MiB) while its reader on the other node read nothing\n",
                held_at, count, held_at / 32.0);
    EXPECT_LT(held_at, count / 2) << "the sender is paused, so the reader's node never holds much";

    // Everything arrives, in order, once the reader reads.
    for (int i = 0; i < count; ++i) {
        std::string got = next_line(ulla, 20000);
        ASSERT_TRUE(got == "FROM:vic|" + body(i)) << "line " << i << " is instead: " << got.substr(0, 80);
    }
    EXPECT_EQ(to_ulla.sent, count);

    // wyn took nothing the whole time, with xena waiting on it: its node drops it, and xena hears on hers
    // how many of her lines went with it, then that wyn is gone.
    std::string notices;
    bool eof = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (notices.find("SYSTEM: wyn is not connected.") == std::string::npos && !eof &&
           std::chrono::steady_clock::now() < deadline) {
        std::string line = xena.read_line(1000, &eof);
        if (line.rfind("SYSTEM:", 0) == 0) notices += line + "\n";
    }
    std::printf("the stalled reader was dropped %.1f s after the flood began\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_NE(notices.find("SYSTEM: wyn stopped reading; "), std::string::npos) << notices;
    EXPECT_NE(notices.find(" of your lines to wyn were dropped.\nSYSTEM: wyn is not connected."), std::string::npos) << notices;
    EXPECT_TRUE(wyn.closed_by_peer());
    // What wyn's node held for it when it let go stayed near the pacing mark, not the flood.
    std::string log = c.log_of(2);
    size_t at = log.find("relay: dropped wyn: it stopped reading (");
    ASSERT_NE(at, std::string::npos) << log;
    long long waiting = std::atoll(log.c_str() + at + std::strlen("relay: dropped wyn: it stopped reading ("));
    EXPECT_LE(waiting, 1024 * 1024) << log;
}

TEST_F(Cluster, ABlockMadeThroughOneNodeHoldsAtOnceOnTheOther) {
    LineSocket yara, zeke;
    sign_in_all(c.front, {{&yara, {&c.node1, "yara"}}, {&zeke, {&c.node2, "zeke"}}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(reaches(zeke, "zeke", yara, "yara"));
    std::string yara_token = token_for(c.front, "yara"), zeke_token = token_for(c.front, "zeke");
    ASSERT_EQ(https_request(c.node2, "/private/add_contact.php", json{{"contact_username", "yara"}}.dump(), &zeke_token).status, 200);
    ASSERT_EQ(status_of_contact(c.node2, zeke_token, "yara"), "ONLINE");
    const std::string block = json{{"username", "zeke"}}.dump();

    // yara blocks zeke through her own node's web service; zeke writes through the other node at once.
    ASSERT_EQ(https_request(c.node1, "/private/block_user.php", block, &yara_token).status, 200);
    zeke.send_line("TO:yara|" + sealed_like("blocked"));
    EXPECT_EQ(next_line(zeke), "SYSTEM: yara is not connected.");
    EXPECT_EQ(next_line(yara, 1000), "") << "a blocked sender's line reaches nobody";
    // zeke's node learns of it too: yara looks offline to him there.
    EXPECT_TRUE(eventually(5, [&] { return status_of_contact(c.node2, zeke_token, "yara") == "OFFLINE"; }));

    // Unblocked through the other node, lines flow again.
    ASSERT_EQ(https_request(c.node2, "/private/unblock_user.php", block, &yara_token).status, 200);
    EXPECT_TRUE(eventually(5, [&] {
        zeke.send_line("TO:yara|" + sealed_like("again"));
        return next_line(yara, 300) == "FROM:zeke|" + sealed_like("again");
    }));
    drain(zeke);

    // Blocked through the node that holds the sender and not the blocker: that holds at once as well.
    // (The relay says "not connected" about one peer at most once every 2 s.)
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_EQ(https_request(c.node2, "/private/block_user.php", block, &yara_token).status, 200);
    drain(yara);
    zeke.send_line("TO:yara|" + sealed_like("blockedagain"));
    EXPECT_EQ(next_line(zeke), "SYSTEM: yara is not connected.");
    EXPECT_EQ(next_line(yara, 1000), "");
}

// A block is on the name: the blocked account deleted through the other node and signed up again meets it
// on both nodes; a deleted blocker's list goes with it on both nodes, so the name signing up again blocks no one.
TEST_F(Cluster, BlocksFollowTheNameAcrossDeletionsOnEveryNode) {
    LineSocket sven, tova;
    sign_in_all(c.front, {{&sven, {&c.node1, "sven"}}, {&tova, {&c.node2, "tova"}}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(reaches(tova, "tova", sven, "sven"));
    std::string sven_token = token_for(c.front, "sven");
    ASSERT_EQ(https_request(c.node1, "/private/block_user.php", json{{"username", "tova"}}.dump(), &sven_token).status, 200);
    auto delete_account = [&](const TestServer& via, const std::string& name) {
        return delete_account_as_owner(via, name, PASSWORD);
    };
    auto comes_back = [&](LineSocket& socket, const TestServer& node, const std::string& name) {
        socket.close_now();
        ASSERT_EQ(signup(c.front, name, PASSWORD).status, 200);
        ASSERT_TRUE(socket.sign_in(node.relay_port, name, token_for(c.front, name)));
        socket.send_line("TO:" + name + "|" + sealed_like("me"));
        ASSERT_EQ(next_line(socket), "FROM:" + name + "|" + sealed_like("me"));
    };

    ASSERT_EQ(delete_account(c.node2, "tova"), 200);
    comes_back(tova, c.node2, "Tova");
    if (HasFatalFailure()) return;
    for (int i = 0; i < 3; ++i) {
        tova.send_line("TO:sven|" + sealed_like("back" + std::to_string(i)));
        EXPECT_EQ(next_line(sven, 700), "") << "the new account of a blocked name reaches the blocker";
    }
    EXPECT_EQ(https_request(c.node2, "/private/get_blocks.php", "", &sven_token).json()["blocked"], json::array({"Tova"}));

    ASSERT_EQ(delete_account(c.node2, "sven"), 200);
    comes_back(sven, c.node1, "sven");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually(5, [&] {
        tova.send_line("TO:sven|" + sealed_like("fresh"));
        std::string got;
        while (!(got = next_line(sven, 300)).empty())
            if (got == "FROM:Tova|" + sealed_like("fresh")) return true;
        return false;
    })) << "the new sven inherited the deleted one's block";
}

// A stolen token's connection is on the other node when the owner changes the password: it is closed there.
TEST_F(Cluster, APasswordChangeOnOneNodeClosesAStolenTokensConnectionOnTheOther) {
    LineSocket thief, wes;
    sign_in_all(c.front, {{&thief, {&c.node2, "ulrike"}}, {&wes, {&c.node1, "wes"}}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(reaches(wes, "wes", thief, "ulrike"));
    auto changed = https_request(c.node1, "/private/change_password.php",
                                 json{{"username", "ulrike"}, {"current_password", PASSWORD}, {"new_password", "another password"}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(next_line(thief), "SYSTEM: Password changed; connection closed.");
    EXPECT_TRUE(thief.closed_by_peer());
    LineSocket owner;
    ASSERT_TRUE(owner.sign_in(c.node2.relay_port, "ulrike", changed.json()["token"].get<std::string>()));
    EXPECT_TRUE(reaches(wes, "wes", owner, "ulrike"));
}

// [SECTION] Redis is no more trusted than a client
// A link to the cluster's Redis as the nodes' own user, reading its password from the file scripts/cluster made:
// what someone who got hold of Redis can do.
struct RedisLink {
    redisContext* ctx = nullptr;
    explicit RedisLink(int port) { ctx = redisConnect("127.0.0.1", port); }
    ~RedisLink() {
        if (ctx) redisFree(ctx);
    }
    // The reply as text: a string or status as it is, an error as "ERR: " + its text, "" when none came.
    std::string command(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<size_t> lengths;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lengths.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(redisCommandArgv(ctx, static_cast<int>(args.size()), argv.data(), lengths.data()));
        if (!r) return "";
        std::string out = r->type == REDIS_REPLY_ERROR ? "ERR: " + std::string(r->str, r->len)
                          : r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                          : r->str ? std::string(r->str, r->len) : "";
        freeReplyObject(r);
        return out;
    }
};

std::string file_line(const std::string& path) {
    std::string text = read_whole_file(path);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST_F(Cluster, RedisRefusesStrangersAndANodeWithoutItsCredentialsDoesNotStart) {
    const int port = c.port("REDIS_PORT");
    const std::string password_file = c.env["REDIS_PASSWORD_FILE"];
    ASSERT_FALSE(password_file.empty());
    struct stat st{};
    ASSERT_EQ(::stat(password_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the nodes' Redis password is owner-only";
    {
        RedisLink stranger(port);
        ASSERT_TRUE(stranger.ctx && !stranger.ctx->err);
        EXPECT_EQ(stranger.command({"PING"}).rfind("ERR: NOAUTH", 0), 0u);
        EXPECT_EQ(stranger.command({"GET", "bw:lease:node1"}).rfind("ERR: NOAUTH", 0), 0u);
        EXPECT_EQ(stranger.command({"AUTH", "brindle", "guessed"}).rfind("ERR: WRONGPASS", 0), 0u);
        EXPECT_EQ(stranger.command({"AUTH", "default", ""}).rfind("ERR: WRONGPASS", 0), 0u);
        // The nodes' own user may do what the nodes do, and no more.
        EXPECT_EQ(stranger.command({"AUTH", c.env["REDIS_USER"], file_line(password_file)}), "OK");
        EXPECT_EQ(stranger.command({"PING"}), "PONG");
        EXPECT_EQ(stranger.command({"CONFIG", "GET", "*"}).rfind("ERR: NOPERM", 0), 0u);
        EXPECT_EQ(stranger.command({"SET", "elsewhere", "1"}).rfind("ERR: NOPERM", 0), 0u);
    }

    std::string loose = c.root + "/loose.password";
    {
        std::ofstream(loose) << file_line(password_file) << "\n";
    }
    ::chmod(loose.c_str(), 0644);
    struct Case {
        std::string options, expected;
    };
    const std::string redis = " --redis " + c.env["REDIS_URL"];
    const Case cases[] = {
        {redis, "NOAUTH"},
        {redis + " --redis-user brindle", "Redis credentials need both redis-user and redis-password-file"},
        {redis + " --redis-password-file " + password_file, "Redis credentials need both"},
        {redis + " --redis-user brindle --redis-password-file " + c.root + "/missing", "cannot be read"},
        {redis + " --redis-user brindle --redis-password-file " + loose, "may be read by others"},
        {redis + " --redis-user nobody_here --redis-password-file " + password_file, "refused the password"},
    };
    for (const auto& k : cases) {
        std::string data = c.root + "/unauthenticated";
        fs::remove_all(data);
        std::string command = "PGPASSFILE=" + c.env["PGPASSFILE"] + " timeout 20 " BRINDLE_BINARY_DIR "/brindlewhisper-server --data " +
                              data + " --relay-port 0 --https-port 0 --database " + c.env["DATABASE_URL"] + k.options +
                              " >/dev/null 2>" + c.root + "/unauthenticated.log";
        int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << k.options << ": status " << status;
        std::string log = read_whole_file(c.root + "/unauthenticated.log");
        EXPECT_NE(log.find(k.expected), std::string::npos) << k.options << "\n" << log;
        EXPECT_EQ(log.find(file_line(password_file)), std::string::npos) << "the password is never logged";
    }
}

TEST_F(Cluster, LinesForgedIntoRedisAreCheckedLikeAClientsLines) {
    LineSocket orla, piet, quade;
    sign_in_all(c.front, {{&orla, {&c.node2, "orla"}}, {&piet, {&c.node1, "piet"}}, {&quade, {&c.node1, "quade"}}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(reaches(piet, "piet", orla, "orla"));
    std::string orla_token = token_for(c.front, "orla");
    ASSERT_EQ(https_request(c.node2, "/private/block_user.php", json{{"username", "quade"}}.dump(), &orla_token).status, 200);

    RedisLink redis(c.port("REDIS_PORT"));
    if (!c.env["REDIS_USER"].empty())
        ASSERT_EQ(redis.command({"AUTH", c.env["REDIS_USER"], file_line(c.env["REDIS_PASSWORD_FILE"])}), "OK");
    // One record of lines for orla, as node 1 would publish it to node 2.
    auto publish = [&](const std::string& sender_key, const std::string& sender_name, const std::string& line) {
        std::string record = "D\norla\n" + sender_key + "\n" + sender_name + "\nnode1\n1\norla\n1\n" + line;
        return redis.command({"PUBLISH", "bw:node:node2", record});
    };
    struct Forgery {
        const char* what;
        std::string sender_key, sender_name, line;
    };
    const Forgery forgeries[] = {
        {"a line in the clear", "piet", "piet", "FROM:piet|hello in the clear"},
        {"a relay notice under a sender", "piet", "piet", "SYSTEM: piet says hi"},
        {"a blocked sender", "quade", "quade", "FROM:quade|" + sealed_like("blocked")},
        {"a blocked sender under another's key", "piet", "quade", "FROM:quade|" + sealed_like("dodged")},
        {"a line naming someone else than the sender", "piet", "piet", "FROM:quade|" + sealed_like("renamed")},
        {"a sealed line with no sender", "", "", "FROM:piet|" + sealed_like("anonymous")},
        {"an unsigned key", "piet", "piet", "KEYEX_SIG:" + std::string(120, 'A')},
        {"a header-less key offer", "piet", "piet", "KEYEX_FROM:piet|" + std::string(43, 'A') + "="},
    };
    for (const auto& f : forgeries) ASSERT_EQ(publish(f.sender_key, f.sender_name, f.line), "1") << f.what;
    // What a node may send goes through, after all of the above.
    ASSERT_EQ(publish("piet", "piet", "FROM:piet|" + sealed_like("genuine")), "1");
    EXPECT_EQ(next_line(orla), "FROM:piet|" + sealed_like("genuine")) << "a forged line came first";
    EXPECT_EQ(next_line(orla, 500), "");

    // The room answer cache: a body no node makes is not served; the database's answer is.
    ASSERT_EQ(https_request(c.node1, "/private/chatroom_send.php", json{{"room", "market"}, {"message", "real post"}}.dump(), &orla_token).status, 200);
    const std::string forged_bodies[] = {
        R"([{"username":"admin","message":"forged [2J","timestamp":"2026-01-01 00:00:00"}])",
        R"([{"username":"admin","message":"forged","timestamp":"2026-01-01 00:00:00","role":"operator"}])",
        R"({"forged":true})",
        "<html>forged</html>",
    };
    for (const auto& body : forged_bodies) {
        ASSERT_EQ(redis.command({"SET", "bw:room:market", body}), "OK");
        for (const TestServer* node : {&c.node1, &c.node2}) {
            auto fetched = https_request(*node, "/private/chatroom_fetch.php?room=market", "", &orla_token);
            EXPECT_EQ(fetched.status, 200);
            EXPECT_EQ(fetched.body.find("forged"), std::string::npos) << fetched.body;
            EXPECT_NE(fetched.body.find("real post"), std::string::npos) << fetched.body;
        }
    }
}

// [SECTION] The operator command
TEST_F(Cluster, TheOperatorCommandManagesTheClustersAccountsInPostgres) {
    setenv("PGPASSFILE", c.env["PGPASSFILE"].c_str(), 1);
    auto admin = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"admin", "--data", c.dir + "/node1", "--database", c.env["DATABASE_URL"]});
        return run_server_binary(args, input);
    };
    ProgramResult added = admin({"add-user", "opal"}, PASSWORD + "\n");
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "added opal\n");
    // The account is the whole cluster's: it logs in through the balancer and signs in on node 2.
    LineSocket opal;
    ASSERT_TRUE(opal.sign_in(c.node2.relay_port, "opal", token_for(c.front, "opal")));
    opal.send_line("TO:opal|" + sealed_like("me"));
    ASSERT_EQ(next_line(opal), "FROM:opal|" + sealed_like("me"));
    EXPECT_NE(admin({"list-users"}).out.find("\nopal\t"), std::string::npos);
    ProgramResult counted = admin({"counts"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    EXPECT_NE(counted.out.find("users "), std::string::npos) << counted.out;

    // Deleted through node 1's folder: opal's connection on node 2 is closed too.
    ProgramResult deleted = admin({"delete-user", "opal"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(next_line(opal), "SYSTEM: Your account was changed by the operator; please log in again.");
    EXPECT_TRUE(opal.closed_by_peer());
    EXPECT_EQ(token_for(c.front, "opal"), "");
    // Copies of a shared database are PostgreSQL's own tools' work.
    ProgramResult backup = admin({"backup", c.root + "/opal-backup"});
    EXPECT_EQ(backup.status, 1);
    EXPECT_NE(backup.err.find("PostgreSQL"), std::string::npos) << backup.err;
    EXPECT_FALSE(fs::exists(c.root + "/opal-backup"));
}

// [SECTION] Limits and caches shared by the nodes
TEST_F(Cluster, TheLimiterSeesEachRealClientAndCountsAcrossNodes) {
    ASSERT_EQ(signup(c.front, "jade", PASSWORD).status, 200);
    const std::string wrong = login_body("jade", "wrong-password");
    // Ten failures from one client address, half through each node.
    for (int i = 0; i < 10; ++i) {
        int port = i % 2 ? c.node2.https_port : c.node1.https_port;
        ASSERT_EQ(status_of(raw_exchange("127.0.0.2", port, "POST", "/private/login.php", wrong)), 401) << i;
    }
    EXPECT_EQ(status_of(raw_exchange("127.0.0.2", c.front.https_port, "POST", "/private/login.php", login_body("jade", PASSWORD))), 429)
        << "the pair's limit holds for the whole cluster";
    // Another client address is another pair: its owner still logs in.
    EXPECT_EQ(status_of(raw_exchange("127.0.0.3", c.front.https_port, "POST", "/private/login.php", wrong)), 401);
    EXPECT_EQ(status_of(raw_exchange("127.0.0.3", c.front.https_port, "POST", "/private/login.php", login_body("jade", PASSWORD))), 200);
}

TEST_F(Cluster, TheRoomPostRateHoldsForTheWholeCluster) {
    ASSERT_EQ(signup(c.front, "lars", PASSWORD).status, 200);
    std::string token = token_for(c.front, "lars");
    // Posts in quick turns through each node: one bucket counts them all.
    const int posts = 20;
    int accepted = 0, refused = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < posts; ++i) {
        const TestServer& via = i % 2 ? c.node2 : c.node1;
        int status = https_request(via, "/private/chatroom_send.php",
                                   json{{"room", "stories"}, {"message", "post " + std::to_string(i)}}.dump(), &token).status;
        ASSERT_TRUE(status == 200 || status == 429) << status;
        ++(status == 200 ? accepted : refused);
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(refused, 0);
    EXPECT_LE(accepted, ROOM_POST_BURST + elapsed * ROOM_POSTS_PER_SECOND + 1)
        << accepted << " posts taken in " << elapsed << " s";
}

TEST_F(Cluster, PrekeysAreHandedOutOnceWhicheverNodeIsAskedAndTheirLimitHoldsForTheCluster) {
    ASSERT_EQ(signup(c.front, "pia", PASSWORD).status, 200);
    ASSERT_EQ(signup(c.front, "rolf", PASSWORD).status, 200);
    const std::string pia = token_for(c.node1, "pia"), rolf = token_for(c.node2, "rolf");
    DeviceKeys keys(5);
    ASSERT_EQ(https_request(c.node1, "/private/prekeys.php", keys.upload(1, 30).dump(), &pia).status, 200);
    // Ten fetches, five through each node at the same time: ten different one-time keys.
    std::mutex ids_mutex;
    std::vector<uint32_t> ids;
    auto fetch_five = [&](const TestServer& via) {
        for (int i = 0; i < 5; ++i) {
            auto j = https_request(via, "/private/bundle.php?user=pia", "", &rolf).json();
            if (!j.is_object() || !j.contains("devices")) continue;
            std::lock_guard<std::mutex> lock(ids_mutex);
            ids.push_back(j["devices"][0]["one_time"]["id"].get<uint32_t>());
        }
    };
    std::thread one([&] { fetch_five(c.node1); }), two([&] { fetch_five(c.node2); });
    one.join();
    two.join();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "a one-time prekey was handed out twice";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), LAST_RESORT_ID), 0);
    // The pair's ten a minute were spent across both nodes.
    EXPECT_EQ(https_request(c.node1, "/private/bundle.php?user=pia", "", &rolf).status, 429);
    auto status = https_request(c.node2, "/private/prekeys.php?device=5", "", &pia);
    EXPECT_EQ(status.json().value("one_time_left", 0), 20) << status.body;
}

TEST_F(Cluster, APostOnOneNodeIsInTheOtherNodesNextFetch) {
    ASSERT_EQ(signup(c.front, "kim", PASSWORD).status, 200);
    std::string token = token_for(c.front, "kim");
    ASSERT_EQ(https_request(c.node2, "/private/chatroom_fetch.php?room=stories", "", &token).status, 200);  // cached
    ASSERT_EQ(https_request(c.node1, "/private/chatroom_send.php", json{{"room", "stories"}, {"message", "from node one"}}.dump(), &token).status, 200);
    auto fetched = https_request(c.node2, "/private/chatroom_fetch.php?room=stories", "", &token);
    EXPECT_NE(fetched.body.find("from node one"), std::string::npos) << fetched.body;
}

// [SECTION] Faults
TEST_F(Cluster, AServiceThatCannotBeReachedAtStartIsNamedAndTheNodeExits) {
    int closed_port = 0;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        closed_port = ntohs(a.sin_port);
        ::close(fd);
    }
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
    struct Case {
        std::string database, redis, expected;
    };
    const Case cases[] = {
        {c.env["DATABASE_URL"], "redis://" + closed, "not started: Redis at " + closed + " could not be reached"},
        {"postgresql://brindle@" + closed + "/brindle", c.env["REDIS_URL"],
         "not started: PostgreSQL at postgresql://brindle@" + closed + "/brindle could not be reached"},
    };
    for (const auto& k : cases) {
        std::string data = c.root + "/refused";
        fs::remove_all(data);
        std::string command = "PGPASSFILE=" + c.env["PGPASSFILE"] + " " BRINDLE_BINARY_DIR "/brindlewhisper-server --data " +
                              data + " --relay-port 0 --https-port 0 --database " + k.database + " --redis " + k.redis +
                              " >/dev/null 2>" + c.root + "/refused.log";
        int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << k.expected;
        std::string log = read_whole_file(c.root + "/refused.log");
        EXPECT_NE(log.find(k.expected), std::string::npos) << log;
    }
}

TEST_F(Cluster, WithoutRedisLocalUsersChatLogInsAre503AndTheNodeRecoversByItself) {
    LineSocket lena, milo, nora;
    sign_in_all(c.front, {{&lena, {&c.node1, "lena"}}, {&milo, {&c.node1, "milo"}}, {&nora, {&c.node2, "nora"}}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually(5, [&] {
        lena.send_line("TO:nora|/typing");
        return nora.read_line(100) == "FROM:lena|/typing";
    }));

    std::string pid_text = read_whole_file(c.dir + "/redis/redis.pid");
    ASSERT_FALSE(pid_text.empty());
    ASSERT_EQ(::kill(std::atoi(pid_text.c_str()), SIGKILL), 0);
    const std::string good = login_body("lena", PASSWORD);
    std::string answer;
    ASSERT_TRUE(eventually(10, [&] {
        answer = exchange_as_balancer(c.port("NODE1_OWN_HTTPS_PORT"), "127.0.0.7", "POST", "/private/login.php", good);
        return status_of(answer) == 503;
    })) << answer;
    EXPECT_NE(answer.find("cluster state (Redis) unavailable"), std::string::npos) << answer;
    // Users on the same node keep chatting; a peer on the other node cannot be reached, and the sender is told.
    lena.send_line("TO:milo|" + sealed_like("stillhere"));
    EXPECT_EQ(next_line(milo), "FROM:lena|" + sealed_like("stillhere"));
    lena.send_line("TO:nora|" + sealed_like("lost"));
    EXPECT_EQ(next_line(lena), "SYSTEM: nora cannot be reached right now; try again shortly.");

    // Redis back on the same port, empty: each node finds it, claims its users again and serves log-ins.
    std::string restart = "redis-server --bind 127.0.0.1 --port " + c.env["REDIS_PORT"] + " --dir " + c.dir +
                          "/redis --daemonize yes --aclfile " + c.dir + "/redis/users.acl --pidfile " + c.dir + "/redis/redis.pid --logfile " + c.dir +
                          "/redis/redis.log --save '' --appendonly no >/dev/null";
    ASSERT_EQ(std::system(restart.c_str()), 0);
    ASSERT_TRUE(eventually(15, [&] {
        return status_of(exchange_as_balancer(c.port("NODE1_OWN_HTTPS_PORT"), "127.0.0.7", "POST", "/private/login.php", good)) == 200;
    }));
    // The balancer's health checks pass again too.
    EXPECT_TRUE(eventually(10, [&] { return https_request(c.front, "/health").status == 200; }));
    let_balancer_take_both_nodes_back(c.node1, c.node2);
    EXPECT_TRUE(eventually(10, [&] {
        lena.send_line("TO:nora|" + sealed_like("again"));
        std::string got;
        while (!(got = next_line(nora, 300)).empty())
            if (got == "FROM:lena|" + sealed_like("again")) return true;
        return false;
    }));
}

// PostgreSQL as the script runs it: as "nobody" when the tests run as root.
std::string pg_ctl(const std::string& arguments) {
    std::string bin;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
        if (fs::exists(e.path() / "bin/pg_ctl")) bin = (e.path() / "bin/pg_ctl").string();
    return (geteuid() == 0 ? "runuser -u nobody -- " : "") + bin + " " + arguments + " >/dev/null 2>&1";
}

TEST_F(Cluster, WithoutPostgresLogInsAre503NothingAcknowledgedIsLostAndTheNodeRecoversByItself) {
    LineSocket sam, tess;
    sign_in_all(c.front, {{&sam, {&c.node1, "sam"}}, {&tess, {&c.node1, "tess"}}});
    if (HasFatalFailure()) return;
    std::string token = token_for(c.front, "sam");
    ASSERT_EQ(https_request(c.node1, "/private/chatroom_send.php", json{{"room", "market"}, {"message", "before the crash"}}.dump(), &token).status, 200);

    ASSERT_EQ(std::system(pg_ctl("-D " + c.env["PG_DATA"] + " -m immediate -w stop").c_str()), 0);
    const std::string good = login_body("sam", PASSWORD);
    std::string answer = exchange_as_balancer(c.port("NODE1_OWN_HTTPS_PORT"), "127.0.0.8", "POST", "/private/login.php", good);
    EXPECT_EQ(status_of(answer), 503) << answer;
    EXPECT_NE(answer.find("database unavailable"), std::string::npos) << answer;
    sam.send_line("TO:tess|" + sealed_like("nodatabaseneeded"));
    EXPECT_EQ(next_line(tess), "FROM:sam|" + sealed_like("nodatabaseneeded"));

    ASSERT_EQ(std::system(pg_ctl("-D " + c.env["PG_DATA"] + " -l " + c.dir + "/pg/postgres.log -w -t 30 -o \"-h 127.0.0.1 -p " +
                                 c.env["PG_PORT"] + " -k " + c.dir + "/pg\" start").c_str()), 0);
    EXPECT_TRUE(eventually(10, [&] {
        return status_of(exchange_as_balancer(c.port("NODE1_OWN_HTTPS_PORT"), "127.0.0.8", "POST", "/private/login.php", good)) == 200;
    }));
    // Both nodes pass the balancer's health checks again.
    let_balancer_take_both_nodes_back(c.node1, c.node2);
    auto room = https_request(c.node2, "/private/chatroom_fetch.php?room=market", "", &token);
    EXPECT_NE(room.body.find("before the crash"), std::string::npos) << room.body;
}

// A queued message is stored in the shared database by the sender's node and delivered by the node that
// holds the recipient: at once while connected there, and after that node was killed and started again.
TEST_F(Cluster, AQueuedMessageReachesItsRecipientOnAnotherNodeAtOnceAndAfterThatNodeRestarts) {
    SlowRedisNode node4;
    node4.node_id = "node4";
    ASSERT_TRUE(node4.start(c.env, c.dir, std::chrono::milliseconds(0))) << read_whole_file(node4.data + "/server.log");
    ASSERT_EQ(signup(c.front, "vera", PASSWORD).status, 200);
    ASSERT_EQ(signup(c.front, "walt", PASSWORD).status, 200);
    const std::string vera_token = token_for(c.front, "vera"), walt_token = token_for(c.front, "walt");
    setenv("PGPASSFILE", c.env["PGPASSFILE"].c_str(), 1);
    ASSERT_TRUE(publish_device_directly(c.env["DATABASE_URL"], "walt", 2));
    auto queue_line = [](const std::string& n) {
        return "QUEUE:walt|2|" + std::string(31, '0') + n + "|AQE" + n + "sealedpayload";
    };
    auto queued_id = [](const std::string& line) {  // (message id, entry id) of a QUEUED line from vera
        std::string prefix = "QUEUED:vera|1|";
        if (line.rfind(prefix, 0) != 0) return std::make_pair(std::string(), std::string());
        size_t bar = line.find('|', prefix.size());
        return std::make_pair(line.substr(bar + 1, 32), line.substr(prefix.size(), bar - prefix.size()));
    };
    LineSocket vera, walt;
    ASSERT_TRUE(vera.sign_in(c.node1.relay_port, "vera", vera_token) && vera.send_line("DEVICE:1"));
    ASSERT_TRUE(walt.sign_in(node4.relay_port, "walt", walt_token) && walt.send_line("DEVICE:2"));
    ASSERT_TRUE(reaches(vera, "vera", walt, "walt"));

    vera.send_line(queue_line("1"));
    EXPECT_EQ(next_line(vera), "QUEUE_OK:walt|" + std::string(31, '0') + "1");
    EXPECT_EQ(queued_id(next_line(walt)).first, std::string(31, '0') + "1") << "delivered at once by walt's node";

    ASSERT_TRUE(node4.restart()) << read_whole_file(node4.data + "/server.log");
    vera.send_line(queue_line("2"));
    EXPECT_EQ(next_line(vera), "QUEUE_OK:walt|" + std::string(31, '0') + "2");
    LineSocket walt_again;
    ASSERT_TRUE(walt_again.sign_in(node4.relay_port, "walt", walt_token) && walt_again.send_line("DEVICE:2"));
    auto first = queued_id(next_line(walt_again)), second = queued_id(next_line(walt_again));
    EXPECT_EQ(first.first, std::string(31, '0') + "1") << "not acknowledged: delivered again, oldest first";
    EXPECT_EQ(second.first, std::string(31, '0') + "2");
    // Once walt is known on the restarted node, new entries reach him there at once again.
    ASSERT_TRUE(reaches(vera, "vera", walt_again, "walt"));
    vera.send_line(queue_line("3"));
    EXPECT_EQ(next_line(vera), "QUEUE_OK:walt|" + std::string(31, '0') + "3");
    auto third = queued_id(next_line(walt_again));
    EXPECT_EQ(third.first, std::string(31, '0') + "3");
    for (const auto& entry : {first.second, second.second, third.second}) walt_again.send_line("QUEUE_ACK:" + entry);
    walt_again.send_line("TO:walt|" + sealed_like("acked"));
    EXPECT_EQ(next_line(walt_again), "FROM:walt|" + sealed_like("acked"));
    walt_again.close_now();
    LineSocket walt_last;
    ASSERT_TRUE(walt_last.sign_in(node4.relay_port, "walt", walt_token) && walt_last.send_line("DEVICE:2"));
    walt_last.send_line("TO:walt|" + sealed_like("empty"));
    EXPECT_EQ(next_line(walt_last), "FROM:walt|" + sealed_like("empty"));
    EXPECT_EQ(next_line(walt_last, 700), "") << "everything acknowledged is gone";
}

// Last (tests run in the order written): the suite's node 2 does not come back.
// The p-quantile of the samples (p 1: the largest).
double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())))];
}

TEST_F(Cluster, ASlowRedisHoldsOnlyTheLinesThatWaitForItAndRemoteDeliveryGoesOn) {
    SlowRedisNode node3;
    ASSERT_TRUE(node3.start(c.env, c.dir, std::chrono::milliseconds(100))) << read_whole_file(node3.data + "/server.log");
    TestServer direct3;  // not started by the test: the relay port of node 3
    direct3.relay_port = node3.relay_port;
    LineSocket ann, ben, carl, dora;
    sign_in_all(c.front, {{&ann, {&direct3, "ann"}}, {&ben, {&direct3, "ben"}}, {&carl, {&direct3, "carl"}}, {&dora, {&c.node1, "dora"}}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(reaches(carl, "carl", dora, "dora"));

    // Carl writes to names no node holds, each a look-up in Redis, and to dora on node 1 between them.
    const int ghosts = 60;
    std::string burst;
    for (int i = 0; i < ghosts; ++i) {
        burst += "TO:ghost" + std::to_string(i) + "|" + sealed_like("g" + std::to_string(i)) + "\n";
        burst += "TO:dora|" + sealed_like("d" + std::to_string(i)) + "\n";
    }
    ASSERT_TRUE(carl.send_raw(burst));
    // Meanwhile ann and ben, on the same node, chat: every line arrives, in order.
    std::vector<double> latencies;
    for (int i = 0; i < 100; ++i) {
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(ann.send_line("TO:ben|" + sealed_like("p" + std::to_string(i))));
        ASSERT_EQ(next_line(ben), "FROM:ann|" + sealed_like("p" + std::to_string(i))) << "pair line " << i;
        latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cout << "pair on the node with Redis 100 ms late: p50 " << percentile(latencies, 0.5) << " ms, p99 "
              << percentile(latencies, 0.99) << " ms, max " << percentile(latencies, 1.0) << " ms\n";
    // Carl is told of each ghost in turn, and dora (through the slow Redis) has his lines in order.
    for (int i = 0; i < ghosts; ++i)
        ASSERT_EQ(next_line(carl, 20000), "SYSTEM: ghost" + std::to_string(i) + " is not connected.") << "ghost " << i;
    for (int i = 0; i < ghosts; ++i) ASSERT_EQ(next_line(dora, 20000), "FROM:carl|" + sealed_like("d" + std::to_string(i)));
    EXPECT_EQ(next_line(dora, 300), "") << "nothing twice";
    dora.send_line("TO:carl|" + sealed_like("back"));
    EXPECT_EQ(next_line(carl), "FROM:dora|" + sealed_like("back"));
}

TEST_F(Cluster, AKilledNodesUsersGoOfflineWithinTheLeaseTheOthersChatOnAndNothingAcknowledgedIsLost) {
    LineSocket olga, pete, quin;
    sign_in_all(c.front, {{&olga, {&c.node2, "olga"}}, {&pete, {&c.node1, "pete"}}, {&quin, {&c.node1, "quin"}}});
    if (HasFatalFailure()) return;
    std::string pete_token = token_for(c.front, "pete");
    ASSERT_EQ(https_request(c.node1, "/private/add_contact.php", json{{"contact_username", "olga"}}.dump(), &pete_token).status, 200);
    ASSERT_TRUE(eventually(5, [&] { return status_of_contact(c.node1, pete_token, "olga") == "ONLINE"; }));
    // Written through node 2 and acknowledged there.
    std::string olga_token = token_for(c.node2, "olga");
    ASSERT_EQ(https_request(c.node2, "/private/chatroom_send.php", json{{"room", "purge"}, {"message", "acknowledged"}}.dump(), &olga_token).status, 200);
    ASSERT_EQ(signup(c.node2, "rosa", PASSWORD).status, 200);

    ASSERT_EQ(::kill(c.port("NODE2_PID"), SIGKILL), 0);
    auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(CLUSTER_LEASE_SECONDS + 10, [&] { return status_of_contact(c.node1, pete_token, "olga") == "OFFLINE"; }));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    std::cout << "olga showed OFFLINE " << seconds << " s after her node was killed\n";
    EXPECT_LE(seconds, CLUSTER_LEASE_SECONDS + 3);

    pete.send_line("TO:quin|" + sealed_like("chattingon"));
    EXPECT_EQ(next_line(quin), "FROM:pete|" + sealed_like("chattingon"));
    pete.send_line("TO:olga|" + sealed_like("gone"));
    EXPECT_EQ(next_line(pete), "SYSTEM: olga is not connected.");
    // What node 2 acknowledged is in PostgreSQL: the balancer now sends everyone to node 1.
    EXPECT_NE(token_for(c.front, "rosa"), "");
    auto room = https_request(c.front, "/private/chatroom_fetch.php?room=purge", "", &pete_token);
    EXPECT_NE(room.body.find("acknowledged"), std::string::npos) << room.body;
}

}  // namespace
