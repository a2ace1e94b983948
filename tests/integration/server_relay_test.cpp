// tests/integration/server_relay_test.cpp — the relay from outside: hello, every line form, limits.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "tests/integration/server_suite.h"

namespace {

const std::string PASSWORD = "relay password";

class Relay : public ServerSuite {};

std::string token_for(const std::string& name) {
    signup(*suite_server, name, PASSWORD);
    std::string token = login(*suite_server, name, PASSWORD);
    EXPECT_FALSE(token.empty()) << name;
    return token;
}

// Signs in and proves the relay knows the name: a line to itself comes back.
void sign_in(LineSocket& s, const std::string& name, const std::string& token) {
    ASSERT_TRUE(s.sign_in(suite_server->relay_port, name, token));
    ASSERT_TRUE(s.send_line("TO:" + name + "|" + sealed_like("ready")));
    ASSERT_EQ(s.read_line(), "FROM:" + name + "|" + sealed_like("ready"));
}

std::string public_key_text() {
    unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(pk, sk);
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
    return b64;
}

// The message inside a "KEYEX_SIG:" line, checked against relay_sign_pub.key; "" when it does not verify.
std::string open_signed_key_line(const std::string& line) {
    if (line.rfind("KEYEX_SIG:", 0) != 0) return "";
    unsigned char pub[32];
    std::ifstream in(suite_server->sign_pub_key_file, std::ios::binary);
    in.read(reinterpret_cast<char*>(pub), 32);
    if (in.gcount() != 32 || in.peek() != EOF) return "";
    std::vector<unsigned char> signed_msg(4096), msg(4096);
    size_t len = 0;
    std::string b64 = line.substr(10);
    if (sodium_base642bin(signed_msg.data(), signed_msg.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return "";
    unsigned long long msg_len = 0;
    if (crypto_sign_open(msg.data(), &msg_len, signed_msg.data(), len, pub) != 0) return "";
    return std::string(reinterpret_cast<char*>(msg.data()), msg_len);
}

TEST_F(Relay, HelloNeedsAValidTokenOfTheAnnouncedUser) {
    std::string ann = token_for("ann");
    std::string ben = token_for("ben");
    struct Case { std::string hello, why; };
    const Case refused[] = {
        {"ann|not-a-token", "garbage token"},
        {"ann|" + ben, "token of another user"},
        {"ghost|" + ann, "unknown name"},
        {"ann|", "empty token"},
        {"no bar at all", "no separator"},
    };
    for (const auto& c : refused) {
        LineSocket s;
        ASSERT_TRUE(s.connect_to(suite_server->relay_port));
        s.send_line(c.hello);
        std::string line = s.read_line();
        EXPECT_EQ(line.rfind("SYSTEM:", 0), 0u) << c.why << ": " << line;
        EXPECT_TRUE(s.closed_by_peer()) << c.why;
    }
    // Any ASCII case of the name is the same user, known to others under the stored spelling; a sender
    // that writes another spelling is told the account's once.
    LineSocket ok;
    ASSERT_TRUE(ok.sign_in(suite_server->relay_port, "ANN", ann));
    ok.send_line("TO:Ann|" + sealed_like("ready"));
    EXPECT_EQ(ok.read_line(), "KEYEX_NAME:Ann|ann");
    EXPECT_EQ(ok.read_line(), "FROM:ann|" + sealed_like("ready"));
    ok.send_line("TO:Ann|" + sealed_like("again"));
    EXPECT_EQ(ok.read_line(), "FROM:ann|" + sealed_like("again"));
}

TEST_F(Relay, RoutesEveryLineForm) {
    std::string cat = token_for("cat"), dan = token_for("dan");
    LineSocket c, d;
    sign_in(c, "cat", cat);
    sign_in(d, "dan", dan);
    // Only the typing notice and sealed payloads are forwarded.
    const std::string sealed = std::string(32, 'N') + "::" + std::string(100, 'C') + "==";
    for (const std::string& p : {std::string("/typing"), sealed, sealed_like("a+b/c=")}) {
        c.send_line("TO:dan|" + p);
        EXPECT_EQ(d.read_line(), "FROM:cat|" + p);
    }
    // Anything else would reach dan in the clear, where his client might take it for the relay's own.
    const std::string refused[] = {"hello dan", "FILE_OFFER-like text|with|bars", "x", "ERROR:PEER_DISCONNECTED",
                                   "SYSTEM: Server shutting down.", "KEYEX_SIG:" + sealed, "KEYEX_FROM:cat|" + public_key_text(),
                                   "/disconnect", std::string(31, 'N') + "::AAAA", std::string(32, 'N') + "::",
                                   std::string(32, 'N') + "::not base64", std::string(32, 'N') + ":;AAAA"};
    for (const auto& p : refused) {
        c.send_line("TO:dan|" + p);
        EXPECT_EQ(c.read_line(), "SYSTEM: Only sealed messages are forwarded; your line to dan was not sent.") << p;
    }
    // Target names are matched regardless of ASCII case; the sender appears under its stored name and is told
    // the target's spelling once.
    c.send_line("TO:DAN|" + sealed_like("upper"));
    EXPECT_EQ(c.read_line(), "KEYEX_NAME:DAN|dan");
    EXPECT_EQ(d.read_line(), "FROM:cat|" + sealed_like("upper"));

    std::string key = public_key_text();
    c.send_line("TO:dan|KEYEX:" + key);
    EXPECT_EQ(open_signed_key_line(d.read_line()), "KEYEX_FROM:cat|" + key);
    // Once cat's client announces what it understands, the list goes ahead of every key signed for cat.
    c.send_line("KEYEX_CAPS:resend,later-thing");
    c.send_line("KEYEX_CAPS:Not Valid");
    EXPECT_EQ(c.read_line(), "SYSTEM: Invalid capability list; ignored.");
    c.send_line("TO:dan|KEYEX:" + key);
    EXPECT_EQ(d.read_line(), "KEYEX_CAPS:cat|resend,later-thing");
    EXPECT_EQ(open_signed_key_line(d.read_line()), "KEYEX_FROM:cat|" + key);

    // A re-announcement goes to whoever last sent this user something: dan wrote to cat.
    d.send_line("TO:cat|" + sealed_like("hicat"));
    EXPECT_EQ(c.read_line(), "FROM:dan|" + sealed_like("hicat"));
    c.send_line("KEYEX_FROM:cat|" + key);
    EXPECT_EQ(d.read_line(), "KEYEX_CAPS:cat|resend,later-thing");
    EXPECT_EQ(open_signed_key_line(d.read_line()), "KEYEX_FROM:cat|" + key);
}

// An idle connection gives its buffers back; what it announced, and what it was told, stays.
TEST_F(Relay, WhatAConnectionAnnouncedOutlivesItsIdleTime) {
    std::string uma = token_for("uma"), vic = token_for("vic");
    LineSocket a, b;
    sign_in(a, "uma", uma);
    sign_in(b, "vic", vic);
    a.send_line("KEYEX_CAPS:resend");
    a.send_line("TO:VIC|" + sealed_like("hello"));  // then nothing for a while
    EXPECT_EQ(a.read_line(), "KEYEX_NAME:VIC|vic");
    EXPECT_EQ(b.read_line(), "FROM:uma|" + sealed_like("hello"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the relay looks at idle connections every second
    std::string key = public_key_text();
    a.send_line("TO:vic|KEYEX:" + key);
    EXPECT_EQ(b.read_line(), "KEYEX_CAPS:uma|resend");
    EXPECT_EQ(open_signed_key_line(b.read_line()), "KEYEX_FROM:uma|" + key);
    a.send_line("TO:VIC|" + sealed_like("again"));  // the spelling was told once, for the connection's life
    EXPECT_EQ(b.read_line(), "FROM:uma|" + sealed_like("again"));
    EXPECT_EQ(a.read_line(300), "");
    b.send_line("TO:uma|" + sealed_like("back"));
    EXPECT_EQ(a.read_line(), "FROM:vic|" + sealed_like("back"));
}

TEST_F(Relay, KeyOffersAreRateLimitedPerConnection) {
    std::string pam = token_for("pam"), rex = token_for("rex");
    LineSocket p, r;
    sign_in(p, "pam", pam);
    sign_in(r, "rex", rex);
    // Signing costs real time, so a burst of offers beyond what any client needs is refused.
    std::string key = public_key_text(), burst;
    for (int i = 0; i < 30; ++i) burst += "TO:rex|KEYEX:" + key + "\n";
    p.send_raw(burst + "TO:rex|" + sealed_like("done") + "\n");
    int signed_lines = 0;
    for (std::string line = r.read_line(); line != "FROM:pam|" + sealed_like("done") && !line.empty(); line = r.read_line())
        signed_lines += open_signed_key_line(line) == "KEYEX_FROM:pam|" + key;
    EXPECT_EQ(signed_lines, 20);
    EXPECT_EQ(p.read_line().rfind("SYSTEM:", 0), 0u);
}

TEST_F(Relay, ReportsUndeliverableAndMalformedLinesToTheSender) {
    std::string eve = token_for("eve");
    LineSocket e;
    sign_in(e, "eve", eve);
    e.send_line("TO:nobody_online|/typing");  // never a notice for typing
    e.send_line("TO:nobody_online|" + sealed_like("hello"));
    std::string notice = e.read_line();
    EXPECT_EQ(notice.rfind("SYSTEM:", 0), 0u) << notice;
    EXPECT_NE(notice.find("nobody_online"), std::string::npos) << notice;
    for (const std::string& bad : {std::string("FROM:eve|spoof"), std::string("TO:|x"), std::string("TO:eve"),
                                   std::string("TO:eve|KEYEX:short")}) {
        e.send_line(bad);
        std::string line = e.read_line();
        EXPECT_EQ(line.rfind("SYSTEM:", 0), 0u) << bad << " -> " << line;
    }
    sign_in(e, "eve", eve);  // a fresh connection: the old one is replaced
}

TEST_F(Relay, OverlongLinesDropTheConnectionAfterANotice) {
    {
        LineSocket s;
        ASSERT_TRUE(s.connect_to(suite_server->relay_port));
        s.send_raw(std::string(5000, 'h') + "\n");  // over 4 KiB before the hello
        EXPECT_EQ(s.read_line().rfind("SYSTEM:", 0), 0u);
        EXPECT_TRUE(s.closed_by_peer());
    }
    std::string fay = token_for("fay"), gus = token_for("gus");
    LineSocket f, g;
    sign_in(f, "fay", fay);
    sign_in(g, "gus", gus);
    std::string chunk_line = "TO:gus|" + std::string(32, 'n') + "::" + std::string(11000, 'c');  // a file chunk
    f.send_line(chunk_line);
    EXPECT_EQ(g.read_line(), "FROM:fay|" + chunk_line.substr(7));
    f.send_raw("TO:gus|" + std::string(70 * 1024, 'z') + "\n");
    EXPECT_EQ(f.read_line().rfind("SYSTEM:", 0), 0u);
    EXPECT_TRUE(f.closed_by_peer());
    EXPECT_EQ(g.read_line(300), "") << "nothing of the overlong line is forwarded";
}

TEST_F(Relay, ASecondConnectionReplacesTheFirst) {
    std::string hal = token_for("hal"), ivy = token_for("ivy");
    LineSocket first, second, other;
    sign_in(first, "hal", hal);
    sign_in(other, "ivy", ivy);
    other.send_line("TO:hal|" + sealed_like("tothefirst"));  // ivy's lines have a way to hal now
    EXPECT_EQ(first.read_line(), "FROM:ivy|" + sealed_like("tothefirst"));
    sign_in(second, "hal", hal);
    EXPECT_EQ(first.read_line().rfind("SYSTEM:", 0), 0u);
    EXPECT_TRUE(first.closed_by_peer());
    other.send_line("TO:hal|" + sealed_like("tothenewone"));
    EXPECT_EQ(second.read_line(), "FROM:ivy|" + sealed_like("tothenewone"));
    // hal leaves and comes back: in between ivy hears that hal is away, afterwards the new connection gets it.
    second.close_now();
    std::string notice;
    for (int i = 0; i < 100 && notice.empty(); ++i) {
        other.send_line("TO:hal|" + sealed_like("away"));
        notice = other.read_line(50);
    }
    EXPECT_EQ(notice, "SYSTEM: hal is not connected.");
    LineSocket third;
    sign_in(third, "hal", hal);
    other.send_line("TO:hal|" + sealed_like("back"));
    EXPECT_EQ(third.read_line(), "FROM:ivy|" + sealed_like("back"));
}

TEST_F(Relay, ADeletedAccountLosesItsConnectionAndItsHello) {
    std::string jon = token_for("jon");
    LineSocket s;
    sign_in(s, "jon", jon);
    auto deleted = https_request(*suite_server, "/private/delete_account.php",
                                 nlohmann::json{{"username", "jon"}, {"password", PASSWORD}}.dump(), &jon);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_TRUE(s.closed_by_peer());
    LineSocket again;
    ASSERT_TRUE(again.sign_in(suite_server->relay_port, "jon", jon));
    EXPECT_EQ(again.read_line().rfind("SYSTEM:", 0), 0u);
    EXPECT_TRUE(again.closed_by_peer());
}

TEST_F(Relay, TwoUsersTalkingAtOnceGetEveryLineInOrder) {
    std::string kim = token_for("kim"), lee = token_for("lee");
    LineSocket k, l;
    sign_in(k, "kim", kim);
    sign_in(l, "lee", lee);
    const int count = 3000;
    auto talk = [&](LineSocket& from, const std::string& to, std::atomic<bool>& ok) {
        std::string batch;
        for (int i = 0; i < count; ++i) batch += "TO:" + to + "|" + sealed_like(std::to_string(i) + "A" + std::string(150, 'x')) + "\n";
        ok = from.send_raw(batch);
    };
    auto listen = [&](LineSocket& at, const std::string& from, std::atomic<int>& in_order) {
        for (int i = 0; i < count; ++i) {
            std::string want = "FROM:" + from + "|" + sealed_like(std::to_string(i) + "A" + std::string(150, 'x'));
            if (at.read_line(10000) != want) return;
            in_order = i + 1;
        }
    };
    std::atomic<bool> sent_k{false}, sent_l{false};
    std::atomic<int> got_k{0}, got_l{0};
    std::thread t1([&] { talk(k, "lee", sent_k); }), t2([&] { talk(l, "kim", sent_l); });
    std::thread r1([&] { listen(l, "kim", got_l); }), r2([&] { listen(k, "lee", got_k); });
    t1.join(); t2.join(); r1.join(); r2.join();
    EXPECT_TRUE(sent_k && sent_l);
    EXPECT_EQ(got_l, count);
    EXPECT_EQ(got_k, count);
}

TEST_F(Relay, ASlowReaderPacesItsSenderInsteadOfLosingLines) {
    std::string max = token_for("max"), nia = token_for("nia");
    LineSocket sender, reader;
    sign_in(sender, "max", max);
    sign_in(reader, "nia", nia);
    // 12.5 MiB (a large file's worth) to a reader that does not read yet: far more than the kernel's
    // socket buffers and the relay's 1 MiB queue bound can hold.
    const int lines = 800;
    const std::string body(16 * 1024, 'q');
    std::atomic<bool> sent{false};
    std::thread t([&] {
        bool ok = true;
        for (int i = 0; i < lines && ok; ++i) ok = sender.send_line("TO:nia|" + sealed_like(std::to_string(i) + body));
        sent = ok;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int received = 0;
    for (int i = 0; i < lines; ++i) {
        if (reader.read_line(10000) != "FROM:max|" + sealed_like(std::to_string(i) + body)) break;
        ++received;
    }
    t.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(received, lines);
}

TEST_F(Relay, AReaderThatNeverReadsIsDroppedWithoutStallingItsSenders) {
    std::string sink_token = direct_account_token(*suite_server, "sink");
    LineSocket sink;
    sign_in(sink, "sink", sink_token);
    // Many senders at once can overfill the sink's 1 MiB queue before pacing stops them all.
    const int senders = 16;
    std::vector<std::unique_ptr<LineSocket>> from(senders);
    for (int i = 0; i < senders; ++i) {
        from[i] = std::make_unique<LineSocket>();
        std::string name = "flood" + std::to_string(i);
        sign_in(*from[i], name, direct_account_token(*suite_server, name));
    }
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    const std::string line = "TO:sink|" + sealed_like(std::string(16 * 1024, 'f'));
    for (int i = 0; i < senders; ++i)
        threads.emplace_back([&, i] {
            std::string batch;
            for (int k = 0; k < 32; ++k) batch += line + "\n";  // 512 KiB each
            if (from[i]->send_raw(batch)) ++finished;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(finished, senders) << "senders must not stay blocked behind a dead reader";
    // Whether the flood overfilled the sink's queue at once or pacing held it just under the limit, a
    // reader that takes nothing for 15 s is dropped; ask until the relay says the sink is gone.
    std::string probe_token = direct_account_token(*suite_server, "probe");
    LineSocket probe;
    sign_in(probe, "probe", probe_token);
    std::string notice;
    for (int attempt = 0; attempt < 25 && notice.rfind("SYSTEM:", 0) != 0; ++attempt) {
        probe.send_line("TO:sink|" + sealed_like("areyouthere"));
        notice = probe.read_line(1000);
    }
    EXPECT_EQ(notice.rfind("SYSTEM:", 0), 0u) << "the sink should have been dropped: " << notice;
}

TEST_F(Relay, ASilentConnectionIsDroppedAfterTenSeconds) {
    LineSocket s;
    ASSERT_TRUE(s.connect_to(suite_server->relay_port));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.read_line(13000).rfind("SYSTEM:", 0), 0u);
    EXPECT_TRUE(s.closed_by_peer());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(9));
    // Garbage bytes from another client did no harm either.
    LineSocket junk;
    ASSERT_TRUE(junk.connect_to(suite_server->relay_port));
    junk.send_raw(std::string("\0\0\xff\xfe\r\n", 6));
    std::string oli = token_for("oli");
    LineSocket o;
    sign_in(o, "oli", oli);
}

}  // namespace
