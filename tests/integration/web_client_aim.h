// tests/integration/web_client_aim.h — points the client library's web requests (platform/endpoints.h) at a
// test server for as long as the object lives, and back where they were after.
#pragma once
#include <string>
#include <tuple>

#include "platform/endpoints.h"
#include "tests/integration/server_fixture.h"

struct WebClientAim {
    explicit WebClientAim(const TestServer& server) : saved{web_host, web_port, ca_file} {
        web_host = "localhost";
        web_port = server.https_port;
        ca_file = server.ca_file;
    }
    ~WebClientAim() { std::tie(web_host, web_port, ca_file) = saved; }
    WebClientAim(const WebClientAim&) = delete;
    WebClientAim& operator=(const WebClientAim&) = delete;

    std::tuple<std::string, int, std::string> saved;
};
