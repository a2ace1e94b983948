// tests/integration/identity_peers_test.cpp — identity keys between two brindle-peer processes through the
// real server, with a relay in the middle played by the test. The first session goes through honestly and
// both sides pin each other's identity key and mark it verified; then both restart on the same profiles and
// the middle turns hostile: it swaps the session keys (and reads everything), swaps the identity key as
// well, or strips the identity announcement. Both users must be warned and nothing may show as verified.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>

#include "relay/identity.h"
#include "relay/keys.h"
#include "relay/texts.h"
#include "relay_peer_process.h"
#include "store/texts.h"

namespace {

enum class Middle { Honest, SwapSessionKeys, SwapIdentityKeys, StripIdentity };

struct BoxPair {
    unsigned char public_key[crypto_box_PUBLICKEYBYTES], secret_key[crypto_box_SECRETKEYBYTES];
    BoxPair() { crypto_box_keypair(public_key, secret_key); }
};

std::optional<std::string> open_box(const std::string& payload, const unsigned char* from_pk, const unsigned char* to_sk) {
    const std::size_t sep = payload.find("::");
    if (sep == std::string::npos) return std::nullopt;
    unsigned char nonce[crypto_box_NONCEBYTES];
    std::vector<unsigned char> cipher(payload.size());
    std::size_t nonce_length = 0, cipher_length = 0;
    if (!from_base64(payload.substr(0, sep), nonce, sizeof nonce, nonce_length) || nonce_length != sizeof nonce ||
        !from_base64(payload.substr(sep + 2), cipher.data(), cipher.size(), cipher_length) ||
        cipher_length < crypto_box_MACBYTES)
        return std::nullopt;
    std::vector<unsigned char> plain(cipher_length - crypto_box_MACBYTES);
    if (crypto_box_open_easy(plain.data(), cipher.data(), cipher_length, nonce, from_pk, to_sk) != 0) return std::nullopt;
    return std::string(plain.begin(), plain.end());
}

std::string seal_box(const std::string& text, const unsigned char* to_pk, const unsigned char* from_sk) {
    unsigned char nonce[crypto_box_NONCEBYTES];
    randombytes_buf(nonce, sizeof nonce);
    std::vector<unsigned char> cipher(text.size() + crypto_box_MACBYTES);
    crypto_box_easy(cipher.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), nonce, to_pk, from_sk);
    return to_base64(nonce, sizeof nonce) + "::" + to_base64(cipher.data(), cipher.size());
}

// A relay in the middle: every client connection is joined to one of its own to the real relay, and the
// lines clients write are rewritten according to `mode`. Key offers are replaced by keys of the middle's
// own, which the real relay then signs in good faith; sealed payloads are opened and sealed again.
struct MiddleRelay {
    std::atomic<Middle> mode{Middle::Honest};
    int upstream_port = 0, port = 0, listener = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> pumps;
    std::mutex mutex;                               // guards the maps and pumps
    std::map<std::string, std::array<unsigned char, 32>> real_keys;  // user -> the session key it offered
    std::map<std::string, std::unique_ptr<BoxPair>> fake_keys;       // user -> the key handed on in its place
    unsigned char identity_public[crypto_sign_PUBLICKEYBYTES], identity_secret[crypto_sign_SECRETKEYBYTES];
    std::vector<int> fds;

    explicit MiddleRelay(int upstream) : upstream_port(upstream) {
        crypto_sign_keypair(identity_public, identity_secret);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 8);
        socklen_t length = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
        acceptor = std::thread([this] { accept_loop(); });
    }
    ~MiddleRelay() {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
        }
        acceptor.join();
        for (auto& t : pumps) t.join();
        for (int fd : fds) ::close(fd);
        ::close(listener);
    }

    BoxPair& fake_for(const std::string& user) {
        auto& slot = fake_keys[user];
        if (!slot) slot = std::make_unique<BoxPair>();
        return *slot;
    }

    void accept_loop() {
        while (!stopping) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(upstream_port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                ::close(up);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            fds.push_back(client);
            fds.push_back(up);
            pumps.emplace_back([this, client, up] { pump(client, up, true); });
            pumps.emplace_back([this, client, up] { pump(up, client, false); });
        }
    }

    // Copies lines from `from` to `to`; lines a client writes (upward) go through rewrite first.
    void pump(int from, int to, bool upward) {
        std::string buffer, user;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t lf;
            std::string out;
            while ((lf = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, lf);
                buffer.erase(0, lf + 1);
                if (upward && user.empty()) user = line.substr(0, line.find('|'));  // the hello
                else if (upward) line = rewrite(user, line);
                out += line + "\n";
            }
            if (::send(to, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    std::string rewrite(const std::string& user, const std::string& line) {
        const Middle now = mode;
        if (now == Middle::Honest) return line;
        if (now == Middle::StripIdentity) {
            if (line.rfind("KEYEX_CAPS:", 0) != 0) return line;
            std::string list = line.substr(11), kept;
            std::size_t start = 0;
            while (start <= list.size()) {
                std::size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                std::string item = list.substr(start, comma - start);
                if (item != IDENTITY_CAPABILITY) kept += (kept.empty() ? "" : ",") + item;
                start = comma + 1;
            }
            return "KEYEX_CAPS:" + kept;
        }
        if (line.rfind("KEYEX_FROM:" + user + "|", 0) == 0) {  // the re-announcement
            std::lock_guard<std::mutex> lock(mutex);
            std::size_t length = 0;
            if (!from_base64(line.substr(12 + user.size()), real_keys[user].data(), 32, length)) return line;
            return "KEYEX_FROM:" + user + "|" + to_base64(fake_for(user).public_key, crypto_box_PUBLICKEYBYTES);
        }
        if (line.rfind("TO:", 0) != 0) return line;
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) return line;
        const std::string peer = line.substr(3, bar - 3), payload = line.substr(bar + 1);
        std::lock_guard<std::mutex> lock(mutex);
        if (payload.rfind("KEYEX:", 0) == 0) {
            std::size_t length = 0;
            if (!from_base64(payload.substr(6), real_keys[user].data(), 32, length)) return line;
            return "TO:" + peer + "|KEYEX:" + to_base64(fake_for(user).public_key, crypto_box_PUBLICKEYBYTES);
        }
        if (payload.find("::") == std::string::npos || !real_keys.count(user) || !real_keys.count(peer)) return line;
        // The client sealed for the key it was handed for the peer (ours); the peer holds our key for it.
        std::optional<std::string> plain = open_box(payload, real_keys[user].data(), fake_for(peer).secret_key);
        if (!plain) return line;
        std::string text = *plain;
        if (now == Middle::SwapIdentityKeys && text.rfind(IDENTITY_PROOF_PREFIX, 0) == 0) {
            IdentityKey identity{};
            std::copy(identity_public, identity_public + 32, identity.begin());
            SessionKey from{}, to{};
            std::copy(fake_for(user).public_key, fake_for(user).public_key + 32, from.begin());
            to = real_keys[peer];
            text = make_identity_proof(identity_secret, identity, from, to);
        }
        return "TO:" + peer + "|" + seal_box(text, real_keys[peer].data(), fake_for(user).secret_key);
    }
};

class Identity : public ::testing::Test {
protected:
    TestServer server;
    std::unique_ptr<MiddleRelay> middle;

    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(server.start());
        middle = std::make_unique<MiddleRelay>(server.relay_port);
    }
    void TearDown() override { middle.reset(); }

    std::unique_ptr<PeerProcess> start_peer(const std::string& name) {
        auto p = std::make_unique<PeerProcess>();
        p->relay_port = middle->port;
        EXPECT_TRUE(p->start(server, name)) << name;
        return p;
    }


    // A text each way, so both hold a session; true when both arrived.
    static bool converse(PeerProcess& alice, PeerProcess& bob, const std::string& tag) {
        if (!peer_reaches(alice, "alice", bob, "bob") || !peer_reaches(bob, "bob", alice, "alice")) return false;
        alice.send("/to bob " + tag + " from alice");
        bool ok = bob.wait_for([&](const std::string& l) { return l.find("[alice]: " + tag + " from alice") != std::string::npos; }) != "";
        bob.send("/to alice " + tag + " from bob");
        return ok && alice.wait_for([&](const std::string& l) { return l.find("[bob]: " + tag + " from bob") != std::string::npos; }) != "";
    }

    // The "[IDENTITY] peer status code" line brindle-peer prints for /identity.
    static std::string identity_of(PeerProcess& p, const std::string& peer) {
        const std::size_t before = p.lines.size();
        p.send("/identity " + peer);
        std::string found = p.wait_for([&](const std::string& l) { return l.rfind("[IDENTITY] " + peer + " ", 0) == 0; });
        std::lock_guard<std::mutex> lock(p.mutex);
        for (std::size_t i = p.lines.size(); i-- > before;)
            if (p.lines[i].rfind("[IDENTITY] " + peer + " ", 0) == 0) return p.lines[i];
        return found;
    }
    static std::string status_of(const std::string& identity_line) {
        std::istringstream in(identity_line);
        std::string tag, peer, status;
        in >> tag >> peer >> status;
        return status;
    }
    static std::string code_of(const std::string& identity_line) {
        std::size_t third = identity_line.find(' ', identity_line.find(' ', 11) + 1);
        return third == std::string::npos ? "" : identity_line.substr(third + 1);
    }
};

TEST_F(Identity, PinnedAndVerifiedKeysHoldAcrossRestartsAndEveryMiddleAttackIsWarnedOnBothSides) {
    struct Case {
        Middle mode;
        const char* status;   // what /identity says afterwards, on both sides
        std::string (*warning)(const std::string& peer);  // the warning each side files about the other (none: null)
    };
    const Case cases[] = {
        {Middle::Honest, "verified", nullptr},
        {Middle::SwapSessionKeys, "invalid", texts::relay::identity_proof_mismatch},
        {Middle::SwapIdentityKeys, "changed", texts::relay::identity_changed_warning},
        {Middle::StripIdentity, "missing", texts::relay::identity_proof_missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        middle = std::make_unique<MiddleRelay>(server.relay_port);
        auto alice = start_peer("alice"), bob = start_peer("bob");
        ASSERT_TRUE(converse(*alice, *bob, "first")) << alice->output() << "----\n" << bob->output();
        // Both pinned each other at first contact; the code is the same on both sides; both confirm it.
        ASSERT_NE(alice->wait_for_prefix("bob: " + texts::store::system_line(texts::relay::identity_pinned("bob"))), "")
            << alice->output();
        ASSERT_NE(bob->wait_for_prefix("alice: " + texts::store::system_line(texts::relay::identity_pinned("alice"))), "")
            << bob->output();
        const std::string a_first = identity_of(*alice, "bob"), b_first = identity_of(*bob, "alice");
        EXPECT_EQ(status_of(a_first), "unverified");
        EXPECT_EQ(code_of(a_first), code_of(b_first));
        EXPECT_EQ(code_of(a_first).size(), 71u) << a_first;
        alice->send("/verify bob");
        bob->send("/verify alice");
        EXPECT_NE(alice->wait_for_line("[VERIFIED] bob yes"), "");
        EXPECT_NE(bob->wait_for_line("[VERIFIED] alice yes"), "");
        const std::string code = code_of(a_first);

        middle->mode = c.mode;
        ASSERT_TRUE(alice->restart(server, "alice"));
        ASSERT_TRUE(bob->restart(server, "bob"));
        ASSERT_TRUE(converse(*alice, *bob, "second")) << alice->output() << bob->output();
        if (c.warning) {
            EXPECT_NE(alice->wait_for_line("bob: " + texts::store::system_line(c.warning("bob")), 8000), "")
                << alice->output();
            EXPECT_NE(bob->wait_for_line("alice: " + texts::store::system_line(c.warning("alice")), 8000), "")
                << bob->output();
        }
        // Give a late proof or the wait its time, then ask.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.warning ? 200 : 1500));
        const std::string a_after = identity_of(*alice, "bob"), b_after = identity_of(*bob, "alice");
        EXPECT_EQ(status_of(a_after), c.status) << a_after;
        EXPECT_EQ(status_of(b_after), c.status) << b_after;
        if (c.mode == Middle::Honest) EXPECT_EQ(code_of(a_after), code);
        if (c.mode == Middle::SwapIdentityKeys) EXPECT_NE(code_of(a_after), code);
        for (PeerProcess* p : {alice.get(), bob.get()})
            if (c.mode == Middle::Honest)
                EXPECT_FALSE(p->has_substring("sent no identity proof") || p->has_substring("identity key changed") ||
                             p->has_substring("does not match this session"))
                    << p->output();
        alice->quit();
        bob->quit();
    }
}

}  // namespace
