// tests/integration/server_suite.h — a suite whose tests share one real server: `suite_server`, started before
// the suite's first test and stopped after its last. ClientSuite also points the client library's web requests
// at it (platform/endpoints.h) for each test, and back where they were after.
#pragma once
#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/endpoints.h"
#include "tests/integration/server_fixture.h"
#include "web/chatroom_api.h"

inline TestServer* suite_server = nullptr;

class ServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_suite_server({}); }
    // A suite that needs server options of its own calls this from its SetUpTestSuite.
    static void start_suite_server(std::vector<std::string> extra_args) {
        ASSERT_GE(sodium_init(), 0);
        suite_server = new TestServer();
        suite_server->extra_args = std::move(extra_args);
        ASSERT_TRUE(suite_server->start()) << "brindlewhisper-server did not start";
    }
    static void TearDownTestSuite() {
        delete suite_server;
        suite_server = nullptr;
    }
};

class ClientSuite : public ServerSuite {
protected:
    static void SetUpTestSuite() {
        init_web_clients();
        ServerSuite::SetUpTestSuite();
    }
    void SetUp() override {
        ASSERT_NE(suite_server, nullptr);
        saved_ = {web_host, web_port, ca_file};
        web_host = "localhost";
        web_port = suite_server->https_port;
        ca_file = suite_server->ca_file;
    }
    void TearDown() override { std::tie(web_host, web_port, ca_file) = saved_; }

private:
    std::tuple<std::string, int, std::string> saved_;
};

// Signs name up and logs in over HTTPS (no client library); the session's token, "" after a failure the test
// has been told of.
inline std::string signed_up_token(const std::string& name, const std::string& password) {
    EXPECT_EQ(signup(*suite_server, name, password).status, 200) << name;
    std::string token = login(*suite_server, name, password);
    EXPECT_FALSE(token.empty()) << name;
    return token;
}
