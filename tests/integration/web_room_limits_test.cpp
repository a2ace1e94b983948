// tests/integration/web_room_limits_test.cpp — one account cannot fill the disk: posting is limited per
// user (a short burst, then a few a second) with 429 and Retry-After, and posts of control characters
// are refused.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/integration/server_fixture.h"

using nlohmann::json;

namespace {

const std::string PASSWORD = "room password";

TEST(RoomLimits, AFloodingPosterIsToldToWaitAndOthersPostOn) {
    TestServer server;
    ASSERT_TRUE(server.start());
    ASSERT_EQ(signup(server, "flooder", PASSWORD).status, 200);
    ASSERT_EQ(signup(server, "neighbour", PASSWORD).status, 200);
    std::string flooder = login(server, "flooder", PASSWORD), neighbour = login(server, "neighbour", PASSWORD);
    auto post = [&](const std::string& token, const std::string& text) {
        return https_request(server, "/private/chatroom_send.php", json{{"message", text}, {"room", "market"}}.dump(),
                             &token);
    };
    int accepted = 0, refused = 0;
    std::string retry_after;
    for (int i = 0; i < 60; ++i) {
        HttpAnswer a = post(flooder, "flood " + std::to_string(i));
        if (a.status == 200) ++accepted;
        if (a.status == 429) {
            ++refused;
            retry_after = a.retry_after;
            EXPECT_TRUE(a.json().contains("error")) << a.body;
        }
    }
    std::printf("60 posts at once: %d accepted, %d refused with 429 (Retry-After %s)\n", accepted, refused,
                retry_after.c_str());
    EXPECT_GT(refused, 0);
    EXPECT_GE(accepted, 5) << "a short burst goes through";
    ASSERT_GT(std::atoi(retry_after.c_str()), 0);
    EXPECT_EQ(post(neighbour, "I can still talk").status, 200) << "the limit is per user";
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(retry_after.c_str())));
    EXPECT_EQ(post(flooder, "after the wait").status, 200) << "waiting as told is enough";

    // What would cost six bytes each once escaped in every fetch is refused at the door.
    for (const std::string text : {std::string("bell\x07"), std::string(100, '\x01'), std::string("esc\x1b[2J")}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        HttpAnswer a = post(neighbour, text);
        EXPECT_EQ(a.status, 400) << a.body;
    }
}

}  // namespace
