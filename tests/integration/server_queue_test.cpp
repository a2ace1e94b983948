// tests/integration/server_queue_test.cpp — the relay's durable queue from outside: raw relay clients speak
// "DEVICE:", "QUEUE:" and "QUEUE_ACK:" to the real server and read what it answers and delivers.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <set>

#include "server/control.h"
#include "tests/integration/prekey_upload.h"
#include "tests/integration/server_suite.h"

namespace {

using nlohmann::json;

constexpr size_t PAYLOAD_MAX = 96 * 1024;

// A message id as clients make them: 32 lower-case hex characters.
std::string message_id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

// A payload shaped like a crypto wire line (base64, no "|").
std::string payload(int n, size_t size = 60) {
    std::string p = "AQE" + std::to_string(n) + "x";
    p.resize(size, 'Q');
    return p;
}

std::string queue_line(const std::string& peer, uint32_t device, int n, const std::string& body) {
    return "QUEUE:" + peer + "|" + std::to_string(device) + "|" + message_id(n) + "|" + body;
}

// One "QUEUED:" line taken apart.
struct Queued {
    std::string sender, sender_device, entry, message, payload;
};
std::optional<Queued> parse_queued(const std::string& line) {
    if (line.rfind("QUEUED:", 0) != 0) return std::nullopt;
    Queued q;
    std::string* fields[] = {&q.sender, &q.sender_device, &q.entry, &q.message};
    size_t at = 7;
    for (auto* f : fields) {
        size_t bar = line.find('|', at);
        if (bar == std::string::npos) return std::nullopt;
        *f = line.substr(at, bar - at);
        at = bar + 1;
    }
    q.payload = line.substr(at);
    return q;
}

// The next line that is not the relay's idle ping ("" after the time-out).
std::string next_line(LineSocket& s, int timeout_ms = 5000) {
    for (;;) {
        std::string line = s.read_line(timeout_ms);
        if (line.rfind("TO:", 0) != 0 || line.size() < 5 || line.compare(line.size() - 5, 5, "|ping") != 0) return line;
    }
}

// Signs in, announcing a device in the same write as the capabilities (0: no DEVICE line, an older client),
// and waits until the relay has taken the hello: a line to itself comes back, after whatever it delivered
// first, which is returned.
std::vector<std::string> connect_as(LineSocket& s, int port, const std::string& name, const std::string& token,
                                    uint32_t device) {
    std::string opening = name + "|" + token + "\nKEYEX_CAPS:resend,ratchet\n";
    if (device != 0) opening += "DEVICE:" + std::to_string(device) + "\n";
    const std::string echo = "TO:" + name + "|" + sealed_like("ready");
    std::vector<std::string> before;
    if (!s.connect_to(port) || !s.send_raw(opening)) return before;
    // The queue is read off the relay's thread: the echo may overtake it, so wait a moment for more.
    s.send_line(echo);
    bool echoed = false;
    for (;;) {
        std::string line = next_line(s, echoed ? 700 : 5000);
        if (line.empty()) break;
        if (line == "FROM:" + name + "|" + sealed_like("ready")) echoed = true;
        else before.push_back(line);
    }
    EXPECT_TRUE(echoed) << name << " did not sign in";
    return before;
}

std::vector<Queued> queued_of(const std::vector<std::string>& lines) {
    std::vector<Queued> out;
    for (const auto& l : lines) {
        auto q = parse_queued(l);
        EXPECT_TRUE(q) << "not a QUEUED line: " << l.substr(0, 120);
        if (q) out.push_back(*q);
    }
    return out;
}

// Reads answers until `count` lines came (or the time-out): the sender's QUEUE_OK / QUEUE_REFUSED lines.
std::vector<std::string> answers(LineSocket& s, size_t count, int timeout_ms = 10000) {
    std::vector<std::string> out;
    while (out.size() < count) {
        std::string line = next_line(s, timeout_ms);
        if (line.empty()) break;
        out.push_back(line);
    }
    return out;
}

// Publishes prekeys for the device (none one-time): the queue keeps messages only for published devices.
int publish(const TestServer& server, const std::string& token, uint32_t device) {
    return https_request(server, "/private/prekeys.php", DeviceKeys(device).upload(1, 0).dump(), &token).status;
}

std::string control(const TestServer& server, const std::string& request) {
    std::string answer, error;
    if (!control_ask(server.data_dir + "/" + CONTROL_SOCKET_NAME, request, answer, error)) return "error " + error;
    return answer;
}

class Queue : public ServerSuite {
protected:
    static void SetUpTestSuite() { start_suite_server({"--queue-max-messages", "12", "--queue-max-mib", "1"}); }
    // A new account, with these devices published as their clients publish them.
    std::string account(const std::string& name, std::initializer_list<uint32_t> devices = {}) {
        std::string token = direct_account_token(*suite_server, name);
        EXPECT_FALSE(token.empty()) << name;
        for (uint32_t device : devices) EXPECT_EQ(publish(*suite_server, token, device), 200) << name;
        return token;
    }
};

TEST_F(Queue, WaitsForAnOfflineUserArrivesInOrderAtTheirHelloAndLeavesOnlyWhenTheyAcknowledge) {
    const std::string alice = account("Alice"), bob = account("bob", {22});
    LineSocket a;
    connect_as(a, suite_server->relay_port, "Alice", alice, 11);
    for (int i = 1; i <= 3; ++i) a.send_line(queue_line("BOB", 22, i, payload(i)));
    EXPECT_EQ(answers(a, 3), (std::vector<std::string>{"QUEUE_OK:BOB|" + message_id(1), "QUEUE_OK:BOB|" + message_id(2),
                                                       "QUEUE_OK:BOB|" + message_id(3)}));

    // An older client (no DEVICE line) sees none of the new lines.
    {
        LineSocket old;
        EXPECT_TRUE(connect_as(old, suite_server->relay_port, "bob", bob, 0).empty());
    }
    // Another device of bob's has no queue of its own yet.
    {
        LineSocket other;
        EXPECT_TRUE(connect_as(other, suite_server->relay_port, "bob", bob, 23).empty());
    }
    std::vector<Queued> got;
    {
        LineSocket b;
        got = queued_of(connect_as(b, suite_server->relay_port, "bob", bob, 22));
    }
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].sender, "Alice") << "the account's spelling";
        EXPECT_EQ(got[i].sender_device, "11");
        EXPECT_EQ(got[i].message, message_id(i + 1)) << "oldest first";
        EXPECT_EQ(got[i].payload, payload(i + 1));
        if (i > 0) {
            EXPECT_LT(std::stoll(got[i - 1].entry), std::stoll(got[i].entry));
        }
    }

    // Someone else's acknowledgement deletes nothing; bob's own deletes exactly that entry.
    const std::string carol = account("carol");
    {
        LineSocket c;
        connect_as(c, suite_server->relay_port, "carol", carol, 22);
        for (const auto& q : got) c.send_line("QUEUE_ACK:" + q.entry);
        c.send_line("TO:carol|" + sealed_like("done"));
        EXPECT_EQ(next_line(c), "FROM:carol|" + sealed_like("done"));
    }
    LineSocket b;
    auto again = queued_of(connect_as(b, suite_server->relay_port, "bob", bob, 22));
    ASSERT_EQ(again.size(), 3u) << "delivery is at least once until acknowledged";
    b.send_line("QUEUE_ACK:" + got[0].entry);
    b.send_line("QUEUE_ACK:" + got[1].entry);
    // While bob is connected, a new entry reaches him at once, after its sender heard it was stored.
    a.send_line(queue_line("bob", 22, 4, payload(4)));
    EXPECT_EQ(next_line(a), "QUEUE_OK:bob|" + message_id(4));
    auto live = parse_queued(next_line(b));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->message, message_id(4));
    b.close_now();
    LineSocket b2;
    auto rest = queued_of(connect_as(b2, suite_server->relay_port, "bob", bob, 22));
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].message, message_id(3));
    EXPECT_EQ(rest[1].message, message_id(4));
    for (const auto& q : rest) b2.send_line("QUEUE_ACK:" + q.entry);
    b2.close_now();
    LineSocket b3;
    EXPECT_TRUE(connect_as(b3, suite_server->relay_port, "bob", bob, 22).empty()) << "everything acknowledged is gone";
}

TEST_F(Queue, RefusalsSayWhyAndKeepWhatIsQueued) {
    const std::string dan = account("dan"), erin = account("erin", {1}), fay = account("fay", {3});
    LineSocket d;
    connect_as(d, suite_server->relay_port, "dan", dan, 5);
    const std::string mid = message_id(7);
    struct Case {
        std::string line, answer;
    };
    const Case cases[] = {
        {queue_line("nobody_here", 1, 7, payload(7)), "QUEUE_REFUSED:nobody_here|" + mid + "|unknown"},
        {queue_line("erin", 2, 7, payload(7)), "QUEUE_REFUSED:erin|" + mid + "|unknown"},  // a device erin never published
        {queue_line("erin", 1, 7, std::string(PAYLOAD_MAX + 1, 'A')), "QUEUE_REFUSED:erin|" + mid + "|too-large"},
        {"QUEUE:erin|0|" + mid + "|AAAA", "QUEUE_REFUSED:erin|" + mid + "|malformed"},
        {"QUEUE:erin|1|" + std::string(32, 'A') + "|AAAA", "QUEUE_REFUSED:erin|" + std::string(32, 'A') + "|malformed"},
        {"QUEUE:erin|1|" + mid + "|not base64", "QUEUE_REFUSED:erin|" + mid + "|malformed"},
        {"QUEUE:erin|1|" + mid + "|AA|AA", "QUEUE_REFUSED:erin|" + mid + "|malformed"},
    };
    for (const auto& c : cases) {
        d.send_line(c.line);
        EXPECT_EQ(next_line(d), c.answer) << c.line.substr(0, 80);
    }
    // The largest payload is taken (the line is longer than any other relay line).
    d.send_line(queue_line("erin", 1, 8, std::string(PAYLOAD_MAX, 'A')));
    EXPECT_EQ(next_line(d), "QUEUE_OK:erin|" + message_id(8));

    // The caps (12 entries, 1 MiB here): past them the sender is told and nothing queued is lost.
    for (int i = 1; i <= 13; ++i) d.send_line(queue_line("fay", 3, 100 + i, payload(i)));
    auto fay_answers = answers(d, 13);
    ASSERT_EQ(fay_answers.size(), 13u);
    EXPECT_EQ(fay_answers[11], "QUEUE_OK:fay|" + message_id(112));
    EXPECT_EQ(fay_answers[12], "QUEUE_REFUSED:fay|" + message_id(113) + "|full");
    // erin holds one largest payload; nine more pass 1 MiB at the tenth.
    for (int i = 0; i < 10; ++i) d.send_line(queue_line("erin", 1, 200 + i, std::string(PAYLOAD_MAX, 'B')));
    auto erin_answers = answers(d, 10);
    ASSERT_EQ(erin_answers.size(), 10u);
    EXPECT_EQ(erin_answers[8], "QUEUE_OK:erin|" + message_id(208));
    EXPECT_EQ(erin_answers[9], "QUEUE_REFUSED:erin|" + message_id(209) + "|full");

    LineSocket f;
    auto kept = queued_of(connect_as(f, suite_server->relay_port, "fay", fay, 3));
    ASSERT_EQ(kept.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(kept[i].message, message_id(101 + i));
    // Room again once fay acknowledged one.
    f.send_line("QUEUE_ACK:" + kept[0].entry);
    f.send_line("TO:fay|" + sealed_like("acked"));
    EXPECT_EQ(next_line(f), "FROM:fay|" + sealed_like("acked"));
    d.send_line(queue_line("fay", 3, 113, payload(13)));
    EXPECT_EQ(next_line(d), "QUEUE_OK:fay|" + message_id(113));
    EXPECT_EQ(parse_queued(next_line(f)).value_or(Queued{}).message, message_id(113));
}

TEST_F(Queue, ABlockIsNotRevealedAndNothingIsKeptForTheBlocker) {
    const std::string gil = account("gil"), hal = account("hal", {2});
    ASSERT_EQ(https_request(*suite_server, "/private/block_user.php", json{{"username", "gil"}}.dump(), &hal).status, 200);
    LineSocket g;
    connect_as(g, suite_server->relay_port, "gil", gil, 1);
    g.send_line(queue_line("hal", 2, 1, payload(1)));
    EXPECT_EQ(next_line(g), "QUEUE_OK:hal|" + message_id(1)) << "answered as if hal had not blocked gil";
    LineSocket h;
    EXPECT_TRUE(connect_as(h, suite_server->relay_port, "hal", hal, 2).empty());
}

TEST_F(Queue, ExpiredEntriesGoAndTheirConnectedSendersAreTold) {
    const std::string ivy = account("ivy"), jon = account("jon", {2});
    LineSocket i;
    connect_as(i, suite_server->relay_port, "ivy", ivy, 1);
    i.send_line(queue_line("Jon", 2, 1, payload(1)));
    EXPECT_EQ(next_line(i), "QUEUE_OK:Jon|" + message_id(1));
    // Thirteen days on, nothing expires yet.
    EXPECT_EQ(control(*suite_server, "queue-clock " + std::to_string(13 * 86400)), "ok\n");
    EXPECT_EQ(next_line(i, 1000), "");
    i.send_line(queue_line("jon", 2, 2, payload(2)));
    EXPECT_EQ(next_line(i), "QUEUE_OK:jon|" + message_id(2));
    // Past fourteen days the first one goes, and ivy hears of it under jon's own spelling.
    EXPECT_EQ(control(*suite_server, "queue-clock " + std::to_string(14 * 86400 + 60)), "ok\n");
    EXPECT_EQ(next_line(i), "QUEUE_EXPIRED:jon|" + message_id(1));
    LineSocket j;
    auto left = queued_of(connect_as(j, suite_server->relay_port, "jon", jon, 2));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].message, message_id(2));
    EXPECT_EQ(control(*suite_server, "queue-clock 0"), "ok\n");
}

// Every QUEUE_OK is a promise: kill -9 right after some arrived, and each of them is delivered after the restart.
TEST(QueueDurability, EveryAcknowledgedEntrySurvivesKill9) {
    ASSERT_GE(sodium_init(), 0);
    TestServer server;
    server.extra_args = {"--queue-max-messages", "100000"};
    ASSERT_TRUE(server.start());
    const std::string kim = direct_account_token(server, "kim"), lee = direct_account_token(server, "lee");
    ASSERT_EQ(publish(server, lee, 9), 200);
    LineSocket k;
    connect_as(k, server.relay_port, "kim", kim, 1);
    const int total = 20000;
    std::string burst;
    for (int n = 0; n < total; ++n) burst += queue_line("lee", 9, n, payload(n, 200)) + "\n";
    std::thread writer([&] { k.send_raw(burst); });
    std::set<std::string> acknowledged;
    while (acknowledged.size() < 300) {
        std::string line = next_line(k, 10000);
        if (line.empty()) break;
        ASSERT_EQ(line.rfind("QUEUE_OK:lee|", 0), 0u) << line;
        acknowledged.insert(line.substr(13));
    }
    server.kill9();
    // What was already on its way also counts.
    for (std::string line; !(line = k.read_line(200)).empty();)
        if (line.rfind("QUEUE_OK:lee|", 0) == 0) acknowledged.insert(line.substr(13));
    k.close_now();
    writer.join();
    ASSERT_GE(acknowledged.size(), 300u);
    EXPECT_LT(acknowledged.size(), static_cast<size_t>(total)) << "the kill came after the last commit: nothing was at stake";
    ASSERT_TRUE(server.start());
    LineSocket l;
    ASSERT_TRUE(l.connect_to(server.relay_port));
    ASSERT_TRUE(l.send_raw("lee|" + lee + "\nDEVICE:9\n"));
    std::set<std::string> delivered;
    long long last_entry = 0;
    for (std::string line; !(line = next_line(l, 3000)).empty();) {
        auto q = parse_queued(line);
        ASSERT_TRUE(q) << line;
        EXPECT_GT(std::stoll(q->entry), last_entry) << "oldest first";
        last_entry = std::stoll(q->entry);
        EXPECT_TRUE(delivered.insert(q->message).second) << "once per hello";
    }
    for (const auto& m : acknowledged) EXPECT_TRUE(delivered.count(m)) << "acknowledged but lost: " << m;
    std::cout << acknowledged.size() << " acknowledged before kill -9, " << delivered.size() << " delivered after it\n";
}

}  // namespace
