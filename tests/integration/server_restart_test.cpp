// tests/integration/server_restart_test.cpp — data, keys and certificates survive SIGTERM and kill -9;
// tokens expire.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/integration/server_fixture.h"

using nlohmann::json;

namespace {

const std::string PASSWORD = "restart password";

// Posts text to the "stories" room with the token as credentials and returns the raw body, so each
// caller can parse it and check "success".
std::string post_room(const TestServer& server, const std::string& token, const std::string& text) {
    return https_request(server, "/private/chatroom_send.php", json{{"message", text}, {"room", "stories"}}.dump(),
                         &token).body;
}

// The test reads the result as an array of the room's messages, oldest first.
json fetch_room(const TestServer& server, const std::string& token) {
    return https_request(server, "/private/chatroom_fetch.php?room=stories", "", &token).json();
}

// The order matters. Data acknowledged before a clean stop, and more data written after that
// restart, must both still be there after an unclean kill. The signing key, CA and token key must
// come back byte for byte.
TEST(ServerRestart, EverythingAcknowledgedSurvivesSigtermAndKill9) {
    TestServer server;
    ASSERT_TRUE(server.start());
    ASSERT_EQ(signup(server, "keeper", PASSWORD).status, 200);
    ASSERT_EQ(signup(server, "kept_friend", PASSWORD).status, 200);
    std::string token = login(server, "keeper", PASSWORD);
    https_request(server, "/private/add_contact.php", json{{"contact_username", "kept_friend"}}.dump(), &token);
    ASSERT_EQ(json::parse(post_room(server, token, "before sigterm"))["success"], true);
    // Both files are read before the first stop so that each restart can be compared with them
    // exactly. 32 bytes is the size of a raw libsodium signing public key.
    const std::string sign_key = read_whole_file(server.sign_pub_key_file), ca = read_whole_file(server.ca_file);
    ASSERT_EQ(sign_key.size(), 32u);

    LineSocket online;
    ASSERT_TRUE(online.sign_in(server.relay_port, "keeper", token));
    // The line to itself comes back only once the relay has taken the hello, so the shutdown
    // notice below goes to a connection the relay knows.
    online.send_line("TO:keeper|" + sealed_like("here"));
    ASSERT_EQ(online.read_line(), "FROM:keeper|" + sealed_like("here"));
    EXPECT_EQ(server.stop(), 0) << "a clean shutdown exits 0";
    // The 1000 ms wait is enough here because stop() has already returned by this point.
    EXPECT_EQ(online.read_line(1000).rfind("SYSTEM:", 0), 0u) << "signed-in users hear why the relay goes";
    EXPECT_TRUE(online.closed_by_peer(1000));
    ASSERT_TRUE(server.start());
    EXPECT_EQ(read_whole_file(server.sign_pub_key_file), sign_key);
    EXPECT_EQ(read_whole_file(server.ca_file), ca);
    // The token key is kept too, so a token from before the restart still works.
    auto contacts = https_request(server, "/private/get_contacts.php", "", &token).json();
    ASSERT_EQ(contacts["contacts"].size(), 1u) << contacts.dump();
    EXPECT_EQ(contacts["contacts"][0]["username"], "kept_friend");

    // These writes are never followed by a clean stop, so they survive only if the server made
    // them durable when it answered.
    ASSERT_EQ(json::parse(post_room(server, token, "before kill -9"))["success"], true);
    ASSERT_EQ(signup(server, "late_signup", PASSWORD).status, 200);
    server.kill9();
    ASSERT_TRUE(server.start());
    auto room = fetch_room(server, token);
    // There is one message from each run, in posting order.
    ASSERT_EQ(room.size(), 2u) << room.dump();
    EXPECT_EQ(room[0]["message"], "before sigterm");
    EXPECT_EQ(room[1]["message"], "before kill -9");
    EXPECT_FALSE(login(server, "late_signup", PASSWORD).empty());
    LineSocket relay;
    ASSERT_TRUE(relay.sign_in(server.relay_port, "keeper", token));
    relay.send_line("TO:keeper|" + sealed_like("afterrestart"));
    EXPECT_EQ(relay.read_line(), "FROM:keeper|" + sealed_like("afterrestart"));
}

// Each listed file must exist; the mask 077 keeps the group and other permission bits, which must
// all be clear.
TEST(ServerRestart, SecretFilesAreOwnerOnly) {
    TestServer server;
    ASSERT_TRUE(server.start());
    for (const char* name : {"relay_sign.key", "token.key", "ca.key", "server.key", "brindle.db"}) {
        struct stat st{};
        ASSERT_EQ(::stat((server.data_dir + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 077, 0u) << name << " must not be readable by others";
    }
}

TEST(ServerRestart, TokensExpire) {
    TestServer server;
    // This is set before start so the server runs with a short token lifetime; the 3.1 s sleep
    // below is meant to outlast it.
    server.token_ttl = 2;
    ASSERT_TRUE(server.start());
    ASSERT_EQ(signup(server, "brief", PASSWORD).status, 200);
    std::string token = login(server, "brief", PASSWORD);
    ASSERT_EQ(https_request(server, "/private/get_contacts.php", "", &token).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    auto expired = https_request(server, "/private/get_contacts.php", "", &token);
    EXPECT_EQ(expired.status, 401);
    EXPECT_TRUE(expired.json().contains("error"));
    LineSocket relay;
    // sign_in succeeds once the hello is sent; a refused hello shows as a SYSTEM line and then a
    // close, as checked next.
    ASSERT_TRUE(relay.sign_in(server.relay_port, "brief", token));
    EXPECT_EQ(relay.read_line().rfind("SYSTEM:", 0), 0u);
    EXPECT_TRUE(relay.closed_by_peer());
}

}  // namespace
