// tests/integration/server_tls_reload_test.cpp — SIGHUP reloads the certificate: new TLS connections (web service
// and relay TLS port) get the renewed one, signed-in relay users stay connected, and a broken pair changes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "relay/tls_link.h"
#include "server/keys.h"
#include "tests/integration/server_fixture.h"

using namespace brindle::server;

namespace {

const std::string PASSWORD = "reload password";

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Status of one fresh HTTPS request that trusts only ca_file (0: the handshake failed).
int status_trusting(const TestServer& server, const std::string& ca_file) {
    httplib::SSLClient client("localhost", server.https_port);
    client.set_ca_cert_path(ca_file.c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(5);
    auto res = client.Get("/private/get_contacts.php");
    return res ? res->status : 0;
}

// True when a fresh TLS connection to the relay's TLS port trusting only ca_file completes its handshake.
bool relay_trusted_by(const TestServer& server, const std::string& ca_file) {
    LineSocket socket;
    if (!socket.connect_to(server.relay_tls_port)) return false;
    std::string error;
    return relay_tls_handshake(socket.fd, RelayLink{true, ca_file, "localhost"}, 5000, error) != nullptr;
}

// Waits for the server to act on the signal: the log line says it did.
bool wait_for_log(const std::string& log_file, const std::string& line) {
    for (int i = 0; i < 100; ++i) {
        if (read_whole_file(log_file).find(line) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(ServerTlsReload, SighupServesTheRenewedCertificateAndKeepsRelayConnections) {
    char tmpl[] = "/tmp/brindle-reload-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl, old_authority = folder + "/old", new_authority = folder + "/new";
    ASSERT_EQ(mkdir(old_authority.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(new_authority.c_str(), 0700), 0);
    std::string error;
    ASSERT_TRUE(create_local_tls(old_authority, error)) << error;
    ASSERT_TRUE(create_local_tls(new_authority, error)) << error;
    // The files the operator's certificate tool renews in place.
    const std::string cert = folder + "/live.crt", key = folder + "/live.key";
    write_file(cert, read_whole_file(old_authority + "/server.crt"));
    write_file(key, read_whole_file(old_authority + "/server.key"));

    TestServer server;
    server.extra_args = {"--tls-cert", cert, "--tls-key", key};
    server.stderr_file = folder + "/server.log";
    ASSERT_TRUE(server.start());
    server.ca_file = old_authority + "/ca.crt";
    ASSERT_EQ(signup(server, "renewer", PASSWORD).status, 200);
    std::string token = login(server, "renewer", PASSWORD);
    ASSERT_FALSE(token.empty());
    LineSocket relay;
    ASSERT_TRUE(relay.sign_in(server.relay_port, "renewer", token));
    relay.send_line("TO:renewer|" + sealed_like("before"));
    ASSERT_EQ(relay.read_line(), "FROM:renewer|" + sealed_like("before"));
    EXPECT_EQ(status_trusting(server, new_authority + "/ca.crt"), 0) << "not yet renewed";
    EXPECT_TRUE(relay_trusted_by(server, old_authority + "/ca.crt"));
    EXPECT_FALSE(relay_trusted_by(server, new_authority + "/ca.crt"));

    write_file(cert, read_whole_file(new_authority + "/server.crt"));
    write_file(key, read_whole_file(new_authority + "/server.key"));
    ASSERT_EQ(kill(server.pid, SIGHUP), 0);
    ASSERT_TRUE(wait_for_log(server.stderr_file, "SIGHUP: certificate reloaded")) << read_whole_file(server.stderr_file);
    EXPECT_EQ(status_trusting(server, new_authority + "/ca.crt"), 401) << "a new connection sees the new certificate";
    EXPECT_EQ(status_trusting(server, old_authority + "/ca.crt"), 0) << "and no longer the old one";
    ASSERT_TRUE(wait_for_log(server.stderr_file, "SIGHUP: relay certificate reloaded")) << read_whole_file(server.stderr_file);
    EXPECT_TRUE(relay_trusted_by(server, new_authority + "/ca.crt")) << "the relay's TLS port takes up the renewal";
    EXPECT_FALSE(relay_trusted_by(server, old_authority + "/ca.crt"));
    relay.send_line("TO:renewer|" + sealed_like("after"));
    EXPECT_EQ(relay.read_line(), "FROM:renewer|" + sealed_like("after")) << "the relay connection stayed up";

    // A half-written renewal (a key that does not match) is refused; the loaded pair keeps serving.
    write_file(key, read_whole_file(old_authority + "/server.key"));
    ASSERT_EQ(kill(server.pid, SIGHUP), 0);
    ASSERT_TRUE(wait_for_log(server.stderr_file, "SIGHUP: certificate not reloaded")) << read_whole_file(server.stderr_file);
    EXPECT_EQ(status_trusting(server, new_authority + "/ca.crt"), 401);
    EXPECT_EQ(server.stop(), 0) << "SIGHUP never stops the server";
    std::filesystem::remove_all(folder);
}

}  // namespace
